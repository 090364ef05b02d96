// The stored files and the model when something else than a regular file stands in their place:
// a FIFO (nothing may wait for a writer), a symbolic link (kept by dotfile users), and damaged
// files one after another (every backup stays).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "settings/history.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/dictionary.hpp"
#include "transcribe/model_check.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

namespace {

// One stored file: how it is read and saved, and how its fallback looks.
struct Store {
  const char* name;
  // reads the file; true when the result is the fallback (defaults, empty)
  std::function<bool()> reads_as_fallback;
  // the text of a valid file and what a read of it gives, for the links
  const char* valid;
  const char* valid_mark;
  std::function<std::string()> read_back;
  // a save; the error text or the empty text
  std::function<std::string()> save;
  // a mark of the saved content
  const char* saved_mark;
  const char* warning;
};

std::string status_text(const Status& st) { return st ? std::string() : st.error(); }

std::vector<Store> stores() {
  return {
      {"settings.json",
       [] {
         auto s = load_settings();
         return !s.ok();  // the start-up then takes the defaults
       },
       "{\"theme\":\"dark\"}", "dark", [] { return load_settings().value().theme; },
       [] {
         AppSettings s;
         s.theme = "light-saved";
         return status_text(save_settings_file(s));
       },
       "light-saved",
       "warning voxtrell_lib::settings {} ist keine gewöhnliche Datei und wird nicht gelesen, verwende Standardwerte"},
      {"history.json", [] { return load_history().entries.empty() && load_history().next_id == 1; },
       R"({"entries":[{"id":4,"timestamp":"t","raw_text":"alt","model":"base","duration_secs":1}],"next_id":5})", "alt",
       [] { return load_history().entries.at(0).raw_text; },
       [] { return status_text(add_history_entry("neu-saved", std::nullopt, "base", 1.0f)); }, "neu-saved",
       "warning voxtrell_lib::settings {} ist keine gewöhnliche Datei und wird nicht gelesen, verwende einen leeren "
       "Verlauf"},
      {"dictionary.json", [] { return load_dictionary().words.empty(); }, "{\"words\":[\"alt\"]}", "alt",
       [] { return load_dictionary().words.at(0); },
       [] { return status_text(save_dictionary_file(Dictionary{{"wort-saved"}})); }, "wort-saved",
       "warning voxtrell_lib::transcribe {} ist keine gewöhnliche Datei und wird nicht gelesen, verwende ein leeres "
       "Wörterbuch"},
  };
}

std::string with_path(std::string text, const std::filesystem::path& p) {
  return text.replace(text.find("{}"), 2, p.string());
}

// Runs `work` on a thread of its own and waits at most 10 s. A read that blocks on the FIFO is
// released by opening its other end, so that a fault fails the test instead of hanging it.
template <class T>
std::optional<T> without_blocking(const std::filesystem::path& fifo, std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto done = promise->get_future();
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  if (done.wait_for(10s) == std::future_status::ready) return done.get();
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.wait_for(10s);
  return std::nullopt;
}

bool is_a_fifo(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

TEST(StoredFiles, AFifoInPlaceReadsAsTheFallbackWithAWarningAndIsNeverReplaced) {
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    test::TempDataHome home;
    const auto path = home.file(store.name);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    test::LogCapture logs;
    auto fallback = without_blocking<bool>(path, store.reads_as_fallback);
    ASSERT_TRUE(fallback.has_value()) << "the read blocked on the FIFO";
    EXPECT_TRUE(*fallback);
    EXPECT_TRUE(logs.contains(with_path(store.warning, path))) << "no warning";
    // once while it stays so; again after the file was fine in between
    ASSERT_TRUE(without_blocking<bool>(path, store.reads_as_fallback).has_value());
    EXPECT_EQ(logs.count(with_path(store.warning, path)), 1u);

    auto saved = without_blocking<std::string>(path, store.save);
    ASSERT_TRUE(saved.has_value()) << "the save blocked on the FIFO";
    EXPECT_EQ(*saved, path.string() + " ist keine gewöhnliche Datei");
    EXPECT_TRUE(is_a_fifo(path));
    EXPECT_FALSE(std::filesystem::exists(home.file(std::string(store.name) + ".bak")));
    std::filesystem::remove(path);
    test::write_file(path, store.valid);
    EXPECT_EQ(store.read_back(), store.valid_mark);
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(without_blocking<bool>(path, store.reads_as_fallback).has_value());
    EXPECT_EQ(logs.count(with_path(store.warning, path)), 2u);
  }
}

TEST(StoredFiles, AFifoInTheModelsPlaceIsRefusedWithoutBlocking) {
  test::TempDataHome home;
  const auto path = model_file_path("base");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto checked = without_blocking<std::string>(path, [path] { return status_text(check_model_for_transcription(path)); });
  ASSERT_TRUE(checked.has_value()) << "the model check blocked on the FIFO";
  EXPECT_EQ(*checked, "Fehler beim Laden des Modells: Modelldatei '" + path.string() +
                          "' kann nicht gelesen werden: keine gewöhnliche Datei");
}

// settings.json as an absolute link, history.json as a relative one, dictionary.json as a link
// to a file that does not exist yet: each is read and saved through the link, which stays.
TEST(StoredFiles, ALinkInPlaceIsReadAndWrittenThrough) {
  struct LinkCase {
    const char* store;
    bool relative;
    bool target_exists;
  };
  const LinkCase cases[] = {{"settings.json", false, true}, {"history.json", true, true},
                            {"dictionary.json", false, false}};
  for (const auto& c : cases) {
    const auto all = stores();
    const Store& store = *std::find_if(all.begin(), all.end(), [&](const Store& s) { return s.name == std::string(c.store); });
    SCOPED_TRACE(store.name);
    test::TempDataHome home;
    const auto link = home.file(store.name);
    std::filesystem::create_directories(link.parent_path());
    const auto dotfiles = home.base() / "dotfiles";
    std::filesystem::create_directories(dotfiles);
    const auto target = dotfiles / store.name;
    if (c.target_exists) test::write_file(target, store.valid);
    std::filesystem::create_symlink(c.relative ? std::filesystem::path("../dotfiles") / store.name : target, link);
    // read through the link
    if (c.target_exists) EXPECT_EQ(store.read_back(), store.valid_mark);

    EXPECT_EQ(store.save(), "");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
    EXPECT_NE(test::read_file(target).find(store.saved_mark), std::string::npos) << test::read_file(target);
    EXPECT_EQ(store.read_back(), store.saved_mark);
    // no temporary file is left, neither beside the link nor beside the target
    std::size_t in_data = 0, in_dotfiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(link.parent_path()))
      in_data += e.path().filename().string().starts_with(store.name);
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dotfiles)) ++in_dotfiles;
    EXPECT_EQ(in_data, 1u);
    EXPECT_EQ(in_dotfiles, 1u);
  }
}

TEST(StoredFiles, TwoDamagedFilesInARowKeepTwoBackups) {
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    test::TempDataHome home;
    const auto path = home.file(store.name);
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, "{ first damaged");
    EXPECT_EQ(store.save(), "");
    test::write_file(path, "{ second damaged");
    EXPECT_EQ(store.save(), "");
    EXPECT_EQ(test::read_file(home.file(std::string(store.name) + ".bak")), "{ first damaged");
    EXPECT_EQ(test::read_file(home.file(std::string(store.name) + ".bak.2")), "{ second damaged");
    EXPECT_EQ(store.read_back(), store.saved_mark);
  }
}
