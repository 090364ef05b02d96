// Model download from a model hub on loopback, and the download command.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "commands/commands.hpp"
#include "common/files.hpp"
#include "loopback_http.hpp"
#include "synth_whisper_model.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_download.hpp"

namespace voxtrell {
namespace {

// The cases pin a quotient-first form: 29/100 as a double lies just below 0.29, times 100 just
// below 29, cut to 28, where an all-integer formula would give 29. Values above 100 pass through
// unchanged, the largest 64-bit count over 1 gives the largest 32-bit value, and 1 over the
// largest count gives 0.
TEST(DownloadPercent, QuotientFirstThenCutTowardZero) {
  struct Case {
    std::uint64_t received, total;
    std::uint32_t want;
  };
  const Case cases[] = {{29, 100, 28}, {57, 100, 56}, {300, 1000, 30}, {1, 3, 33},        {2, 3, 66},
                        {3, 3, 100},   {0, 100, 0},   {150, 100, 150}, {~0ull, 1, ~0u}, {1, ~0ull, 0}};
  for (const auto& c : cases) EXPECT_EQ(download_percent(c.received, c.total), c.want) << c.received << "/" << c.total;
}

TEST(DownloadPaths, TemporarySiblingHasTheExtensionTmp) {
  // Only the ".bin" extension is replaced by ".tmp"; the folder and stem stay the same.
  EXPECT_EQ(temporary_model_path("/d/models/ggml-base.bin"), "/d/models/ggml-base.tmp");
  EXPECT_EQ(temporary_model_path("/d/models/ggml-large-v3-turbo.bin"), "/d/models/ggml-large-v3-turbo.tmp");
}

// A model hub on loopback whose pieces are sent one at a time: the next piece leaves only when
// the client has reported the previous one, so each piece arrives on its own.
class Hub {
 public:
  explicit Hub(test::FakeApp& app) : app_(app) {}

  // base_ records how many progress events already exist, so waits count only the new ones. With
  // an announced length, piece i (for i > 0) is sent only after i new progress events. With
  // break_after, the announced length is twice the real one, and the provider returns false once
  // the last piece is reported. Without a length, the body is chunked and sink.done ends it.
  void serve_pieces(std::vector<std::string> pieces, bool announce_length, bool break_after = false) {
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    base_ = progress_count();
    server_ = std::make_unique<test::LoopbackServer>([=, this](httplib::Server& s) {
      s.Get("/ggml-base.bin", [=, this](const httplib::Request&, httplib::Response& res) {
        ++hits_;
        auto provider = [=, this](size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0 && announce_length && !wait_for_progress(i)) return false;
            sink.write(pieces[i].data(), pieces[i].size());
          }
          if (break_after) {
            wait_for_progress(pieces.size());
            return false;  // the connection breaks before the announced end
          }
          if (!announce_length) sink.done();
          return true;
        };
        if (announce_length)
          res.set_content_provider(break_after ? total * 2 : total, "application/octet-stream",
                                   [provider](size_t off, size_t, httplib::DataSink& sink) {
                                     // All pieces go out in the call at offset 0; any later call
                                     // returns false and ends the response.
                                     return off == 0 ? provider(off, sink) : false;
                                   });
        else
          res.set_chunked_content_provider("application/octet-stream", provider);
      });
    });
  }

  // Answers every request with this status and body, as plain text.
  void serve_status(int status, std::string body) {
    server_ = std::make_unique<test::LoopbackServer>([=, this](httplib::Server& s) {
      s.Get("/ggml-base.bin", [=, this](const httplib::Request&, httplib::Response& res) {
        ++hits_;
        res.status = status;
        res.set_content(body, "text/plain");
      });
    });
  }

  std::string url() const { return server_->url("/ggml-base.bin"); }
  int hits() const { return hits_; }

 private:
  std::size_t progress_count() const { return app_.events_named("model-download-progress").size(); }
  // n progress events since the hub began to serve
  bool wait_for_progress(std::size_t n) {
    return app_.wait_for_events([&](const std::vector<test::RecordedEvent>& ev) {
      std::size_t k = 0;
      for (const auto& e : ev) k += e.name == "model-download-progress";
      return k >= base_ + n;
    });
  }
  std::size_t base_ = 0;
  test::FakeApp& app_;
  // Atomic because the handler runs on the server's thread while the test reads it.
  std::atomic<int> hits_{0};
  std::unique_ptr<test::LoopbackServer> server_;
};

class Download : public ::testing::Test {
 protected:
  // Events are passed on to every window of the fake app; "base" and 142 are the model name and
  // its size in megabytes.
  Status download(const std::string& url, DownloadOptions options = {}) {
    return download_model_from(
        app_.runtime(), [this](std::string_view e, const std::string& p) { app_.emit_all(e, p); }, "base", 142, url,
        options);
  }
  std::vector<std::string> event_log() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.target + " " + e.name + " " + e.payload);
    return out;
  }
  // the first progress event: the transfer runs and writes its file
  bool wait_for_progress() const {
    return app_.wait_for_events([](const std::vector<test::RecordedEvent>& ev) {
      for (const auto& e : ev)
        if (e.name == "model-download-progress") return true;
      return false;
    });
  }
  // a hub that sends 10 of 1000 bytes and then nothing until the gate opens
  static std::unique_ptr<test::LoopbackServer> stalling_hub(test::Gate& gate) {
    return std::make_unique<test::LoopbackServer>([&gate](httplib::Server& s) {
      s.Get("/ggml-base.bin", [&gate](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream", [&gate](size_t, size_t, httplib::DataSink& sink) {
          sink.write("0123456789", 10);
          gate.wait();
          return false;
        });
      });
    });
  }
  std::filesystem::path model() const { return home_.data_dir() / "models" / "ggml-base.bin"; }
  std::filesystem::path tmp() const { return home_.data_dir() / "models" / "ggml-base.tmp"; }
  // bodies that are no model files, for the transfer and its events alone
  static DownloadOptions unchecked() {
    // Turns off the model check, so any body counts as a finished download.
    DownloadOptions o;
    o.check_model = false;
    return o;
  }
  // a whole synthetic model file
  static const std::string& model_bytes() {
    static const std::string bytes = [] {
      const auto path = std::filesystem::temp_directory_path() / ("voxtrell-dl-model-" + std::to_string(::getpid()));
      EXPECT_EQ(synth::write_model(path, {}), "");
      std::string b = test::read_file(path);
      std::filesystem::remove(path);
      return b;
    }();
    return bytes;
  }

  test::TempDataHome home_;
  test::FakeApp app_;
  // Declared after app_ because it keeps a reference to it, and members are initialised in
  // declaration order.
  Hub hub_{app_};
};

TEST_F(Download, ProgressAfterEveryPieceOfAnAnnouncedLength) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::string> percents;
  };
  // 300 of 1000 bytes gives 30, 600 gives 60, and 1000 gives 100; 1 of 3 gives 33 and 2 of 3 gives
  // 66.
  const Case cases[] = {{{300, 300, 400}, {"30", "60", "100"}}, {{1, 1, 1}, {"33", "66", "100"}}};
  for (const auto& c : cases) {
    // The model from the previous case is removed; otherwise the download would be skipped as
    // already present.
    std::filesystem::remove(model());
    const auto before = app_.events().size();
    std::vector<std::string> pieces;
    std::string body;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      pieces.push_back(std::string(c.pieces[i], static_cast<char>('a' + i)));
      body += pieces.back();
    }
    hub_.serve_pieces(pieces, true);
    test::LogCapture logs;
    ASSERT_TRUE(download(hub_.url(), unchecked()).ok());
    std::vector<std::string> want = {"* model-download-start \"base\""};
    for (const auto& p : c.percents) want.push_back("* model-download-progress " + p);
    want.push_back("* model-download-complete \"base\"");
    auto got = event_log();
    // Only the events after `before` are compared, so the previous case's events are ignored.
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), want);
    EXPECT_EQ(test::read_file(model()), body);
    EXPECT_FALSE(files::exists(tmp()));
    EXPECT_TRUE(logs.contains("info voxtrell_lib::transcribe Lade Modell base herunter (142 MB)..."));
    EXPECT_TRUE(logs.contains("info voxtrell_lib::transcribe Modell base erfolgreich heruntergeladen"));
  }
}

TEST_F(Download, NoLengthGivesNoProgress) {
  // Chunked transfer without a length gives start and complete but no progress in between.
  hub_.serve_pieces({"abc", "defg"}, false);
  ASSERT_TRUE(download(hub_.url(), unchecked()).ok());
  EXPECT_EQ(event_log(), (std::vector<std::string>{"* model-download-start \"base\"",
                                                   "* model-download-complete \"base\""}));
  EXPECT_EQ(test::read_file(model()), "abcdefg");
}

TEST_F(Download, APresentModelIsNotFetched) {
  hub_.serve_pieces({"new"}, true);
  test::write_file(model(), "old");
  test::LogCapture logs;
  // A present model is neither requested nor replaced, and no event is emitted.
  ASSERT_TRUE(download(hub_.url()).ok());
  EXPECT_TRUE(logs.contains("info voxtrell_lib::transcribe Modell base bereits vorhanden"));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(hub_.hits(), 0);
  EXPECT_EQ(test::read_file(model()), "old");
}

TEST_F(Download, AnErrorStatusIsAFailureAndStoresNothing) {
  for (int status : {404, 500}) {
    hub_.serve_status(status, "Entry not found");
    auto st = download(hub_.url());
    ASSERT_FALSE(st.ok()) << status;
    EXPECT_EQ(st.error(), "Download fehlgeschlagen: HTTP-Status " + std::to_string(status) + " von " + hub_.url());
    EXPECT_FALSE(files::exists(model()));
    EXPECT_FALSE(files::exists(tmp()));
    EXPECT_TRUE(app_.events_named("model-download-complete").empty());
    EXPECT_TRUE(model_status(AppSettings{}).is_downloaded == false);
  }
}

TEST_F(Download, ABrokenConnectionLeavesTheModelAbsent) {
  // Announces 600 bytes but sends 300, so one progress event of 50 arrives before the connection
  // breaks. The error starts with the HTTP client's own wording.
  hub_.serve_pieces({std::string(300, 'x')}, true, /*break_after=*/true);
  auto st = download(hub_.url());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("request or response body error for url (" + hub_.url() + "): ", 0), 0u) << st.error();
  EXPECT_EQ(event_log(), (std::vector<std::string>{"* model-download-start \"base\"", "* model-download-progress 50"}));
  EXPECT_FALSE(files::exists(model()));
  EXPECT_FALSE(files::exists(tmp()));  // no partial file stays behind

  // the next download puts the file in place
  hub_.serve_pieces({model_bytes()}, true);
  ASSERT_TRUE(download(hub_.url()).ok());
  EXPECT_EQ(test::read_file(model()), model_bytes());
  EXPECT_FALSE(files::exists(tmp()));
}

TEST_F(Download, AWholeModelIsKeptAndALeftoverTruncated) {
  // The 100-byte leftover is replaced, not added to: the final file equals the model bytes
  // exactly.
  test::write_file(tmp(), std::string(100, 'z'));  // from a download that was killed
  hub_.serve_pieces({model_bytes()}, true);
  ASSERT_TRUE(download(hub_.url()).ok());
  EXPECT_EQ(test::read_file(model()), model_bytes());
  EXPECT_FALSE(files::exists(tmp()));
  EXPECT_EQ(app_.events_named("model-download-complete").size(), 1u);
  EXPECT_EQ(app_.events_named("model-download-progress").back().payload, "100");
}

TEST_F(Download, ABodyThatIsNoWholeModelLeavesNoFile) {
  const std::string& whole = model_bytes();
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool announce_length;
    std::string reason;
  };
  // A body cut short without a length, a model with one byte too many, and a text body with an
  // announced length each fail the model check with their own reason.
  const Case cases[] = {
      {"cut short without a length", {whole.substr(0, whole.size() / 2)}, false,
       "die Datei endet nach " + std::to_string(whole.size() / 2) + " von " + std::to_string(whole.size()) + " Bytes"},
      {"one byte too many", {whole, "x"}, false,
       "1 Byte zu viel am Ende der Datei (erwartet: " + std::to_string(whole.size()) + " Bytes)"},
      {"an error page sent with success", {"Entry not found"}, true, "keine ggml-Modelldatei (Kennung 0x72746e45)"},
  };
  for (const auto& c : cases) {
    hub_.serve_pieces(c.pieces, c.announce_length);
    auto st = download(hub_.url());
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error(), "Download fehlgeschlagen: die Datei von " + hub_.url() + " ist keine gültige Modelldatei: " +
                              c.reason)
        << c.what;
    EXPECT_FALSE(files::exists(model())) << c.what;
    EXPECT_FALSE(files::exists(tmp())) << c.what;
    EXPECT_TRUE(app_.events_named("model-download-complete").empty()) << c.what;
  }
}

TEST_F(Download, AStalledTransferIsAbandoned) {
  test::Gate gate;
  auto server = stalling_hub(gate);
  // The stall limit is one second. The gate opens only after the download has given up, so the
  // server thread can finish.
  auto st = download(server->url("/ggml-base.bin"), DownloadOptions{std::chrono::seconds(1)});
  gate.open();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "request or response body error for url (" + server->url("/ggml-base.bin") +
                           "): no data received for 1 s");
  EXPECT_FALSE(files::exists(model()));
  EXPECT_FALSE(files::exists(tmp()));
}

TEST_F(Download, ASecondRunOfAModelStillDownloadingIsRefused) {
  test::Gate gate;
  std::atomic<int> hits{0};
  auto server = std::make_unique<test::LoopbackServer>([&](httplib::Server& s) {
    s.Get("/ggml-base.bin", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      // 20 bytes are announced: the call at offset 0 sends 10 and waits at the gate; the call at
      // offset 10 sends the rest.
      res.set_content_provider(20, "application/octet-stream", [&](size_t off, size_t, httplib::DataSink& sink) {
        if (off == 0) {
          sink.write("0123456789", 10);
          gate.wait();
        } else {
          sink.write("abcdefghij", 10);
        }
        return true;
      });
    });
  });
  const auto url = server->url("/ggml-base.bin");
  // the body is no model: only the refusal of the second run is looked at here
  std::future<Status> first = std::async(std::launch::async, [&] { return download(url, unchecked()); });
  // The first run has written data before the second starts, so the second meets a download of the
  // same name still running. It is refused without a request, so there is still only one hit.
  ASSERT_TRUE(wait_for_progress());
  auto second = download(url, unchecked());
  gate.open();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Modell base wird bereits heruntergeladen");
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(test::read_file(model()), "0123456789abcdefghij");
  EXPECT_EQ(app_.events_named("model-download-start").size(), 1u);

  // once the first has ended, the model may be fetched again
  std::filesystem::remove(model());
  ASSERT_TRUE(download(url, unchecked()).ok());
  EXPECT_EQ(hits, 2);
}

TEST_F(Download, LeftoversOfEndedDownloadsGoAtStartAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path dir = home_.data_dir() / "models";
  // The sweep removes only regular files named ggml-<catalogue name>.tmp. A folder, a symlink, a
  // name outside the catalogue and other extensions stay, and the symlink's target is untouched.
  fs::create_directories(dir / "ggml-small.tmp");  // not a file
  for (const char* name : {"ggml-tiny.tmp", "ggml-large-v3-turbo.tmp", "ggml-medium.bin", "ggml-other.tmp",
                           "ggml-medium.tmp.bak", "notes.tmp"})
    test::write_file(dir / name, "x");
  test::write_file(home_.base() / "elsewhere", "keep");
  fs::create_symlink(home_.base() / "elsewhere", dir / "ggml-medium.tmp");

  // a download that runs keeps its file
  test::Gate gate;
  auto server = stalling_hub(gate);
  std::future<Status> running =
      std::async(std::launch::async, [&] { return download(server->url("/ggml-base.bin"), unchecked()); });
  ASSERT_TRUE(wait_for_progress());

  test::LogCapture logs;
  // The sweep runs while the base download still holds its temporary file.
  remove_leftover_downloads();
  gate.open();
  EXPECT_FALSE(running.get().ok());

  EXPECT_FALSE(fs::exists(dir / "ggml-tiny.tmp"));
  EXPECT_FALSE(fs::exists(dir / "ggml-large-v3-turbo.tmp"));
  EXPECT_TRUE(logs.contains("info voxtrell_lib::transcribe Unvollständigen Download entfernt: " +
                            (dir / "ggml-tiny.tmp").string()));
  for (const char* kept : {"ggml-small.tmp", "ggml-medium.bin", "ggml-other.tmp", "ggml-medium.tmp.bak", "notes.tmp"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir / "ggml-medium.tmp"));
  EXPECT_EQ(test::read_file(home_.base() / "elsewhere"), "keep");
  // the running download's file was still there when the leftovers went; its own failure took it
  EXPECT_EQ(logs.count("Unvollständigen Download entfernt"), 2u);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(Download, NoServerFailsWithTheClientsText) {
  test::RefusingPort refused;
  // The connection is refused, so only the start event is emitted and the error begins with the
  // client's text.
  auto st = download(refused.url("/ggml-base.bin"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("error sending request for url (" + refused.url("/ggml-base.bin") + "): ", 0), 0u)
      << st.error();
  EXPECT_EQ(event_log(), std::vector<std::string>{"* model-download-start \"base\""});
}

TEST_F(Download, ATemporaryFileThatCannotBeCreatedFails) {
  hub_.serve_pieces({"abc"}, true);
  // A folder at the temporary path makes opening it fail with the OS text for EISDIR, and no model
  // is stored.
  std::filesystem::create_directories(tmp());  // a folder in its place
  auto st = download(hub_.url());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), files::os_error(EISDIR));
  EXPECT_FALSE(files::exists(model()));
}

// ---- the command ------------------------------------------------------------------------------

class DownloadCommand : public ::testing::Test {
 protected:
  test::TempDataHome home_;
  test::FakeApp app_;
  Dispatcher dispatcher_{build_command_table()};
};

TEST_F(DownloadCommand, OnlyCatalogueNames) {
  // Unknown names are refused before anything happens: no event is emitted and the models folder
  // stays empty.
  for (const char* name : {"Tiny", "base ", "../base", ""}) {
    const auto r = dispatcher_.call(app_, "download_model", std::string("{\"modelName\":") + json::quote(name) + "}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("Unbekanntes Modell: ") + name);
  }
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(models_dir()));
}

TEST_F(DownloadCommand, MissingNameIsRefused) {
  // A missing key is refused by the argument decoding, whose message names the key and the
  // command.
  const auto r = dispatcher_.call(app_, "download_model", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `modelName` for command `download_model`: command download_model missing required key modelName");
}

TEST_F(DownloadCommand, APresentModelRepliesNullAtOnce) {
  // A present model gets the reply "null" straight away, with no event and no download.
  test::write_file(model_file_path("tiny"), "model");
  const auto r = dispatcher_.call(app_, "download_model", "{\"modelName\":\"tiny\"}");
  EXPECT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "null");
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace voxtrell
