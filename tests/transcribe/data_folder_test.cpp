// The data folder as users have it: a name whose bytes are not UTF-8 (an old Latin-1 system, a
// copied archive), and a folder that cannot be made. Every file is opened by its real path, and
// a write that fails for want of the folder says why the folder is missing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "loopback_http.hpp"
#include "read_only_folder.hpp"
#include "settings/history.hpp"
#include "settings/settings.hpp"
#include "synth_whisper_model.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/dictionary.hpp"
#include "transcribe/model_download.hpp"
#include "transcribe/transcription.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "dh-äö" as Latin-1 wrote it
const std::string kLatin1Name = "dh-\xe4\xf6";

// Fills n samples with a sine of amplitude 0.3 that advances 0.07 radians per sample, about 90
// samples per period, so the recogniser gets audio that is not silent.
std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return s;
}

// Turns success into the empty text, so results can be joined and compared as plain strings.
std::string status_text(const Status& st) { return st ? std::string() : st.error(); }

// The static lambda runs once per process. It writes the model to the system temp folder under a
// name holding the process id, reads the bytes back and removes the file. Every later call returns
// the same bytes without touching the disk.
const std::string& synthetic_model_bytes() {
  static const std::string bytes = [] {
    const auto path = fs::temp_directory_path() / ("voxtrell-paths-model-" + std::to_string(::getpid()));
    EXPECT_EQ(synth::write_model(path, {}), "");
    std::string b = test::read_file(path);
    fs::remove(path);
    return b;
  }();
  return bytes;
}

// A hub on loopback that serves the synthetic model as "ggml-base.bin".
std::unique_ptr<test::LoopbackServer> model_hub() {
  // Only the path /ggml-base.bin is served; any other path gets no handler.
  return std::make_unique<test::LoopbackServer>([](httplib::Server& s) {
    s.Get("/ggml-base.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(synthetic_model_bytes(), "application/octet-stream");
    });
  });
}

Status download_base(TaskRuntime& runtime, const std::string& url) {
  // The event callback throws every event away. "base" and 142, its size in megabytes, go to the
  // downloader as the model name and size.
  return download_model_from(runtime, [](std::string_view, const std::string&) {}, "base", 142, url);
}

// One processor for the recogniser while it lives: ggml's threads wait for each other spinning,
// which a busy machine stretches to minutes.
class OneProcessor {
 public:
  // Saves the current affinity mask and pins the calling thread to the lowest-numbered processor
  // that the mask allows.
  OneProcessor() {
    sched_getaffinity(0, sizeof usable_, &usable_);
    int first = 0;
    while (!CPU_ISSET(first, &usable_)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  // Restores the saved mask, so code that runs after this object has gone can use every allowed
  // processor again.
  ~OneProcessor() { sched_setaffinity(0, sizeof usable_, &usable_); }

 private:
  // The affinity mask as it was at construction.
  cpu_set_t usable_{};
};

// One operation on the data folder whose real path is `data`; the empty text when it did what
// it should, else what went wrong.
struct Operation {
  // Label passed to SCOPED_TRACE, so a failure names the operation.
  const char* what;
  // Returns the empty text on success; it gets the real, non-UTF-8 path of the data folder.
  std::function<std::string(const fs::path& data)> run;
};

std::vector<Operation> operations() {
  return {
      {"model status",
       [](const fs::path& data) -> std::string {
         test::write_file(data / "models" / "ggml-base.bin", "present");
         const auto st = model_status(AppSettings{});
         // The display form is the native bytes made into valid UTF-8 with lossy replacement.
         // model_path must equal this text and not the raw bytes.
         const std::string shown = utf8::to_valid_lossy((data / "models" / "ggml-base.bin").native());
         // Index 1 is "base" in catalogue order.
         if (!st.is_downloaded || !st.available_models.at(1).downloaded) return "the model counts as absent";
         if (st.model_path != shown) return "model_path is " + st.model_path + ", not " + shown;
         return {};
       }},
      {"transcription",
       [](const fs::path& data) -> std::string {
         test::write_file(data / "models" / "ggml-base.bin", synthetic_model_bytes());
         // Only this operation runs the recogniser on a loadable model, so only this one is pinned
         // to one processor.
         OneProcessor one;
         TaskRuntime runtime{1, 1};
         auto text = transcribe_audio(runtime, tone(16000), AppSettings{});
         return text ? std::string() : text.error();
       }},
      {"transcription of a damaged model",
       [](const fs::path& data) -> std::string {
         // read from the real path, named by its display text
         const auto path = data / "models" / "ggml-base.bin";
         test::write_file(path, "<html>404</html>");
         TaskRuntime runtime{1, 1};
         auto text = transcribe_audio(runtime, tone(16000), AppSettings{});
         // The error names the file by its display text, while the read itself used the real path.
         const std::string want = "Fehler beim Laden des Modells: Modelldatei '" + utf8::to_valid_lossy(path.native()) +
                                  "' ist beschädigt: keine ggml-Modelldatei (Kennung 0x6d74683c)";
         if (text) return "the damaged model was accepted";
         return text.error() == want ? std::string() : text.error();
       }},
      {"settings",
       [](const fs::path& data) -> std::string {
         AppSettings s;
         s.theme = "dark";
         if (auto st = save_settings_file(s); !st) return st.error();
         // Looks for the exact pretty-printed key and value, so the check also pins the file's
         // layout.
         if (test::read_file(data / "settings.json").find("\"theme\": \"dark\"") == std::string::npos)
           return "settings.json is not in the data folder";
         auto back = load_settings();
         if (!back) return back.error();
         return back->theme == "dark" ? std::string() : "read back: " + back->theme;
       }},
      {"history",
       [](const fs::path& data) -> std::string {
         if (auto st = add_history_entry("Grüße", std::nullopt, "base", 1.5f); !st) return st.error();
         if (test::read_file(data / "history.json").find("Grüße") == std::string::npos)
           return "history.json is not in the data folder";
         const auto h = load_history();
         if (h.entries.size() != 1 || h.entries[0].raw_text != "Grüße") return "the entry does not read back";
         // Removes the entry again; the result is empty only if the removal succeeded.
         return status_text(remove_history_entry(h.entries[0].id));
       }},
      {"dictionary",
       [](const fs::path& data) -> std::string {
         if (auto st = save_dictionary_file(Dictionary{{"Müller"}}); !st) return st.error();
         if (test::read_file(data / "dictionary.json").find("Müller") == std::string::npos)
           return "dictionary.json is not in the data folder";
         return load_dictionary().words == std::vector<std::string>{"Müller"} ? std::string()
                                                                               : "the words do not read back";
       }},
      {"download",
       [](const fs::path& data) -> std::string {
         auto hub = model_hub();
         TaskRuntime runtime{1, 2};
         if (auto st = download_base(runtime, hub->url("/ggml-base.bin")); !st) return st.error();
         if (test::read_file(data / "models" / "ggml-base.bin") != synthetic_model_bytes())
           return "the model is not in the data folder";
         // Success also needs the temporary sibling to be gone once the model is in place.
         return files::exists(data / "models" / "ggml-base.tmp") ? "the temporary file is left" : std::string();
       }},
      {"leftover download",
       [](const fs::path& data) -> std::string {
         test::write_file(data / "models" / "ggml-base.tmp", "cut off");
         test::LogCapture logs;
         // No download runs, so the .tmp file counts as left over; it is removed and the log names
         // it by its display text.
         remove_leftover_downloads();
         if (files::exists(data / "models" / "ggml-base.tmp")) return "the temporary file stays";
         const std::string line = "info voxtrell_lib::transcribe Unvollständigen Download entfernt: " +
                                  utf8::to_valid_lossy((data / "models" / "ggml-base.tmp").native());
         return logs.contains(line) ? std::string() : "no line " + line;
       }},
      {"model removal",
       [](const fs::path& data) -> std::string {
         test::write_file(data / "models" / "ggml-base.bin", "present");
         if (auto st = delete_model_file("base"); !st) return st.error();
         return files::exists(data / "models" / "ggml-base.bin") ? "the model stays" : std::string();
       }},
  };
}

TEST(DataFolderNotUtf8, EveryFileIsOpenedByItsRealPath) {
  synthetic_model_bytes();  // made once, outside every data home
  // Each operation runs twice, once with the data folder found through XDG_DATA_HOME and once
  // through HOME. Each run gets a fresh home, so files written by one operation cannot satisfy the
  // checks of another.
  for (const auto via : {test::DataHomeVia::XdgDataHome, test::DataHomeVia::Home}) {
    SCOPED_TRACE(via == test::DataHomeVia::XdgDataHome ? "XDG_DATA_HOME" : "HOME");
    for (const auto& op : operations()) {
      SCOPED_TRACE(op.what);
      test::TempDataHome home(kLatin1Name, via);
      const fs::path data = home.data_dir();
      // Precondition: the folder's bytes really are not UTF-8; otherwise the loop would prove
      // nothing.
      ASSERT_FALSE(utf8::is_valid(data.native()));
      // The models folder is made first, so operations that write a model file straight into it
      // find it.
      fs::create_directories(data / "models");
      EXPECT_EQ(op.run(data), "");
    }
  }
}

// ---- a data folder that cannot be made ------------------------------------------------------

// Each write into the data folder, with its error; the reads go on with their fallbacks.
std::string writes_without_the_folder() {
  // All writes come before all reads, so the reads show what the failed writes left behind. Each
  // write adds a line "name: error" whose error part is empty on success.
  std::string out;
  out += "settings: " + status_text(save_settings_file(AppSettings{})) + "\n";
  out += "history: " + status_text(add_history_entry("Text", std::nullopt, "base", 1.0f)) + "\n";
  out += "dictionary: " + status_text(save_dictionary_file(Dictionary{{"Wort"}})) + "\n";
  {
    // The hub and runtime live only in this block, so the server has stopped before the reads
    // begin.
    auto hub = model_hub();
    TaskRuntime runtime{1, 2};
    out += "download: " + status_text(download_base(runtime, hub->url("/ggml-base.bin"))) + "\n";
  }
  const auto settings = load_settings();
  // When the settings fall back to defaults, this line reads "reads: defaults, empty history,
  // empty dictionary, no model".
  out += std::string("reads: ") + (settings && *settings == AppSettings{} ? "defaults" : "no defaults") +
         (load_history().entries.empty() ? ", empty history" : ", a history") +
         (load_dictionary().words.empty() ? ", empty dictionary" : ", a dictionary") +
         (model_status(AppSettings{}).is_downloaded ? ", a model" : ", no model") + "\n";
  return out;
}

std::string every_write_failing_with(int err) {
  // The same OS error text is expected from all four writes, for example the text for EROFS when
  // the file system is read-only.
  const std::string e = files::os_error(err);
  return "settings: " + e + "\nhistory: " + e + "\ndictionary: " + e + "\ndownload: " + e +
         "\nreads: defaults, empty history, empty dictionary, no model\n";
}

TEST(DataFolderCannotBeMade, OnAReadOnlyFileSystemWritesSaySo) {
  // The model bytes are made here, before XDG_DATA_HOME changes and before the read-only run
  // starts.
  synthetic_model_bytes();
  test::TempDataHome home;
  const fs::path read_only = home.base() / "read-only";
  fs::create_directories(read_only);
  ::setenv("XDG_DATA_HOME", (read_only / "data").c_str(), 1);  // restored by home
  // the writes and a download on loopback take well under a second; the limit leaves room for a
  // busy machine
  const auto run = test::run_on_read_only_folder(read_only, writes_without_the_folder, 60s);
  // Without a read-only file system that this user can set up, the test is skipped instead of
  // failing.
  if (!run.set_up) GTEST_SKIP() << "no read-only file system for this user here: " << run.text;
  EXPECT_EQ(run.text, every_write_failing_with(EROFS));
}

TEST(DataFolderCannotBeMade, InAFolderWithoutWritePermissionWritesSaySo) {
  // A process with effective user id 0 can create the folder despite the permission bits, so the
  // test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root passes over permission bits";
  synthetic_model_bytes();
  test::TempDataHome home;
  const fs::path locked = home.base() / "locked";
  fs::create_directories(locked);
  // Read and execute only: the folder can be entered and listed, but "data" cannot be created in
  // it, so the writes fail with EACCES.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  ::setenv("XDG_DATA_HOME", (locked / "data").c_str(), 1);
  const std::string got = writes_without_the_folder();
  // Write permission comes back before the check, so the temporary home can still be removed
  // however the check turns out.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(got, every_write_failing_with(EACCES));
}

// a file in the folder's way is what the writes find themselves
TEST(DataFolderCannotBeMade, UnderAFileWritesSaySo) {
  synthetic_model_bytes();
  test::TempDataHome home;
  test::write_file(home.base() / "a-file", "");
  ::setenv("XDG_DATA_HOME", (home.base() / "a-file").c_str(), 1);
  EXPECT_EQ(writes_without_the_folder(), every_write_failing_with(ENOTDIR));
}

}  // namespace
}  // namespace voxtrell
