// Status, pull and delete against a fake Ollama server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <mutex>

#include "commands/commands.hpp"
#include "loopback_http.hpp"
#include "ollama/ollama_client.hpp"
#include "test_support.hpp"

namespace voxtrell::ollama {
namespace {

// Compares by content, since == on two const char* would compare addresses.
bool path_is(const char* a, const char* b) { return std::string_view(a) == b; }

using namespace std::chrono_literals;

// What the fake server was asked.
struct Seen {
  // Handlers add from server threads while the test reads, hence the lock. all() returns a copy
  // made under that lock.
  std::mutex m;
  std::vector<std::string> requests;  // "METHOD /path content-type body"
  void add(const httplib::Request& req) {
    std::lock_guard lock(m);
    requests.push_back(req.method + " " + req.path + " " + req.get_header_value("Content-Type") + " " + req.body);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return requests;
  }
};

// Status and body are copied into the handler. A given seen must outlive the server that uses the
// handler.
httplib::Server::Handler answer(int status, std::string body, Seen* seen = nullptr) {
  return [=](const httplib::Request& req, httplib::Response& res) {
    if (seen) seen->add(req);
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
  };
}

// ---- status ---------------------------------------------------------------------------------

// PATH for the fallback lookup: folders with a `which` and, when asked, an `ollama`.
class LookupPath {
 public:
  // WhichAndOllama: a real which plus a stub ollama. WhichOnly: which without ollama. Nothing: an
  // empty folder, so no which is found at all.
  enum Kind { WhichAndOllama, WhichOnly, Nothing };
  // The folder name combines the PID and a counter, so each lookup in the process gets its own
  // folder. real_which() reads PATH before it is replaced by this folder alone. The stub ollama
  // only exits with 0, so all it proves is that it can be found.
  explicit LookupPath(Kind kind) {
    dir_ = std::filesystem::temp_directory_path() / ("voxtrell-path-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    if (kind != Nothing) std::filesystem::create_symlink(real_which(), dir_ / "which");
    if (kind == WhichAndOllama) {
      test::write_file(dir_ / "ollama", "#!/bin/sh\nexit 0\n");
      ::chmod((dir_ / "ollama").c_str(), 0755);
    }
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  // Puts back the PATH seen at construction and removes the folder with its symlink and stub.
  ~LookupPath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

 private:
  // Walks PATH split on ':' and returns the first executable which. min() turns npos into the end
  // of the string, and "<=" lets a trailing empty entry be tried. For example, "/a::/b" tries
  // "/a", "" and "/b". An unset PATH is read as "/usr/bin:/bin".
  static std::filesystem::path real_which() {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= p.size();) {
      const auto end = std::min(p.find(':', start), p.size());
      const auto cand = std::filesystem::path(p.substr(start, end - start)) / "which";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      start = end + 1;
    }
    return "/usr/bin/which";
  }
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string old_;
};

// A size of 2019393189 bytes shows as 1.9, which is 2019393189 / 1024³ ≈ 1.88 rounded to one
// decimal. The timestamp is cut to its date. A model without size or date gets 0.0 and "".
TEST(OllamaStatusCheck, RunningServerWithItsModels) {
  test::LoopbackServer server([](httplib::Server& s) {
    s.Get("/", answer(200, "Ollama is running"));
    s.Get("/api/tags", answer(200, R"({"models":[{"name":"llama3.2:latest","size":2019393189,)"
                                   R"("modified_at":"2024-05-01T12:34:56.789+02:00"},{"name":"phi3"}]})"));
  });
  EXPECT_EQ(ollama_status_to_json(check_ollama_status(server.url())),
            R"({"installed":true,"running":true,"models":[{"name":"llama3.2:latest","size_gb":1.9,)"
            R"("modified_at":"2024-05-01"},{"name":"phi3","size_gb":0.0,"modified_at":""}]})");
}

// Once the base address answers, the server counts as installed and running whatever the list
// returns. An entry without a name, as in the second case, gives no model.
TEST(OllamaStatusCheck, AFailedListLeavesTheServerRunning) {
  for (const auto& [status, body] : {std::pair{500, "Internal Server Error"}, std::pair{200, R"({"models":[{"size":1}]})"},
                                     std::pair{404, R"({"models":[{"name":"x"}]})"}}) {
    test::LoopbackServer server([&](httplib::Server& s) {
      s.Get("/", answer(200, "Ollama is running"));
      s.Get("/api/tags", answer(status, body));
    });
    const auto st = check_ollama_status(server.url());
    EXPECT_TRUE(st.installed);
    EXPECT_TRUE(st.running);
    // the list's status is not looked at: a readable body is used whatever it says
    EXPECT_EQ(st.models.size(), std::string(body).find("\"name\"") != std::string::npos ? 1u : 0u) << body;
  }
}

// Three servers that do not count as running: one that refuses connections, one that answers 503,
// and one held past the 300 ms limit. installed then rests only on which finding ollama in PATH.
TEST(OllamaStatusCheck, ServerNotAnsweringFallsBackToTheLookup) {
  test::RefusingPort down;
  test::Gate gate;
  test::LoopbackServer unavailable([](httplib::Server& s) { s.Get("/", answer(503, "busy")); });
  test::LoopbackServer slow([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content("late", "text/plain");
    });
  });
  struct Case {
    LookupPath::Kind path;
    bool installed;
  };
  for (const auto& base : {down.url(), unavailable.url(), slow.url()}) {
    for (const Case& c : {Case{LookupPath::WhichAndOllama, true}, Case{LookupPath::WhichOnly, false},
                          Case{LookupPath::Nothing, false}}) {
      LookupPath path(c.path);
      const auto st = check_ollama_status(base, 300ms);
      EXPECT_EQ(st.installed, c.installed) << base << " lookup " << c.path;
      EXPECT_FALSE(st.running) << base;
      EXPECT_TRUE(st.models.empty());
    }
  }
  // Lets the held handler threads return before the servers are destroyed.
  gate.open();
}

// ---- pull -----------------------------------------------------------------------------------

class Pull : public ::testing::Test {
 protected:
  // Records every percentage the pull reports, in order.
  Status pull(const std::string& base, std::chrono::milliseconds limit = kPullLimit,
              std::chrono::seconds stall = kPullStallLimit) {
    return pull_ollama_model(base, "llama3.2", [this](std::uint32_t p) { sent_.push_back(p); }, limit, stall);
  }
  std::vector<std::uint32_t> sent_;
  Seen seen_;
};

// The pieces split JSON lines across writes, so lines must be joined across chunks. A percentage
// is completed × 100 / total rounded down, and it is sent only when it rises: 0 is not sent, 251
// gives 25 again and is dropped, and 999 gives 99. After the stream one more 100 follows, even
// though 100 was already sent.
TEST_F(Pull, StreamedLinesBecomeProgressThenOneHundred) {
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
      seen_.add(req);
      res.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
        for (std::string piece : {R"({"status":"pulling manifest"})" "\n" R"({"status":"pulling","total":1000,)",
                                  R"("completed":0})" "\n" R"({"total":1000,"completed":250})" "\n",
                                  R"({"total":1000,"completed":251})" "\n" R"({"total":1000,"completed":999})" "\n",
                                  R"({"total":1000,"completed":1000})" "\n" R"({"status":"success"})" "\n"})
          sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
  });
  test::LogCapture logs;
  ASSERT_TRUE(pull(server.url()).ok());
  EXPECT_EQ(sent_, (std::vector<std::uint32_t>{25, 99, 100, 100}));
  EXPECT_EQ(seen_.all(), std::vector<std::string>{"POST /api/pull application/json {\"name\":\"llama3.2\",\"stream\":true}"});
  EXPECT_TRUE(logs.contains("info voxtrell_lib::ollama Lade Ollama-Modell: llama3.2"));
  EXPECT_TRUE(logs.contains("info voxtrell_lib::ollama Ollama-Modell llama3.2 heruntergeladen"));
}


// With a 1 s stall limit, the pull fails on silence long before kPullLimit.
TEST_F(Pull, AServerThatGoesSilentEndsThePullAtTheStallLimit) {
  // the head and then nothing, or some progress and then nothing: the total limit is far away
  for (const std::string first : {std::string(), std::string(R"({"total":1000,"completed":250})" "\n")}) {
    SCOPED_TRACE(first.empty() ? "silent after the head" : "silent after some progress");
    sent_.clear();
    test::Gate gate;
    test::LoopbackServer server([&](httplib::Server& s) {
      s.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/x-ndjson", [&, first](size_t, httplib::DataSink& sink) {
          if (!first.empty()) sink.write(first.data(), first.size());
          gate.wait();
          return false;
        });
      });
    });
    auto st = pull(server.url(), kPullLimit, std::chrono::seconds(1));
    // Opens the gate only after the pull has given up, so the handler can finish.
    gate.open();
    ASSERT_FALSE(st.ok());
    // before any body byte the client counts the request as not yet answered
    EXPECT_EQ(st.error(), std::string(first.empty() ? "error sending request" : "request or response body error") +
                              " for url (" + server.url("/api/pull") + "): no data received for 1 s");
    // The 250/1000 line still reports 25 before the stall.
    EXPECT_EQ(sent_, first.empty() ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{25});
  }
}

// Both 404 and 500 fail with the server's body after the prefix. No progress is reported and no
// success is logged.
TEST_F(Pull, AnErrorStatusFailsWithTheServersBody) {
  for (int status : {404, 500}) {
    sent_.clear();
    const std::string body = R"({"error":"pull model manifest: file does not exist"})";
    test::LoopbackServer server([&](httplib::Server& s) { s.Post("/api/pull", answer(status, body)); });
    test::LogCapture logs;
    auto st = pull(server.url());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Ollama pull fehlgeschlagen: " + body);
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(logs.contains("heruntergeladen"));
  }
}

// Lines without total and completed report nothing, and an "error" field inside a line does not
// fail the pull. Only the closing 100 arrives.
TEST_F(Pull, LinesWithoutProgressStillEndInSuccess) {
  test::LoopbackServer server([](httplib::Server& s) {
    s.Post("/api/pull", answer(200, "{\"error\":\"something\"}\n{\"error\":\"again\"}\n"));
  });
  ASSERT_TRUE(pull(server.url()).ok());
  EXPECT_EQ(sent_, std::vector<std::uint32_t>{100});
}

// The total limit of 500 ms ends a pull that keeps its connection open, while the stall limit
// stays at its default.
TEST_F(Pull, TheTimeLimitEndsALongPull) {
  test::Gate gate;
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
        const std::string line = R"({"total":10,"completed":4})" "\n";
        sink.write(line.data(), line.size());
        gate.wait();
        return false;
      });
    });
  });
  auto st = pull(server.url(), 500ms);
  gate.open();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("timed out"), std::string::npos) << st.error();
  // 4 of 10 gives 40. A pull that fails sends no closing 100.
  EXPECT_EQ(sent_, std::vector<std::uint32_t>{40});  // no closing 100
}

TEST_F(Pull, NoServerFailsWithTheClientsText) {
  test::RefusingPort down;
  auto st = pull(down.url());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("error sending request for url (" + down.url("/api/pull") + "): ", 0), 0u) << st.error();
  EXPECT_TRUE(sent_.empty());
}

// ---- delete ---------------------------------------------------------------------------------

TEST(Delete, SendsTheNameAndChecksTheStatus) {
  // The model name goes as a JSON body on a DELETE request. 404 fails with the server's body, and
  // a refused connection names the delete URL.
  Seen seen;
  test::LoopbackServer ok_server([&](httplib::Server& s) { s.Delete("/api/delete", answer(200, "", &seen)); });
  test::LogCapture logs;
  ASSERT_TRUE(delete_ollama_model(ok_server.url(), "llama3.2").ok());
  EXPECT_EQ(seen.all(), std::vector<std::string>{"DELETE /api/delete application/json {\"name\":\"llama3.2\"}"});
  EXPECT_TRUE(logs.contains("info voxtrell_lib::ollama Deinstalliere Ollama-Modell: llama3.2"));
  EXPECT_TRUE(logs.contains("info voxtrell_lib::ollama Ollama-Modell llama3.2 deinstalliert"));

  test::LoopbackServer missing([](httplib::Server& s) {
    s.Delete("/api/delete", answer(404, R"({"error":"model 'llama3.2' not found"})"));
  });
  auto st = delete_ollama_model(missing.url(), "llama3.2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), R"(Ollama delete fehlgeschlagen: {"error":"model 'llama3.2' not found"})");

  test::RefusingPort down;
  st = delete_ollama_model(down.url(), "llama3.2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("error sending request for url (" + down.url("/api/delete") + "): ", 0), 0u) << st.error();
}

// ---- replies that do not end -----------------------------------------------------------------

// Every reply is read only up to a size that fits it: an endless one ends its call at once, with
// the server having sent no more than the sockets buffer.
TEST(ReplyLimits, EndlessRepliesEndEveryCall) {
  // Every route is registered on each server, but only the case's route streams without end; the
  // GET routes not under test answer normally. An endless base answer still counts as running, and
  // the one model comes from the list. An endless list gives running with no models. A pull line
  // over 65536 bytes fails, and so do endless error bodies, whose text is dropped. A delete
  // ignores its success body.
  const std::string tags = R"({"models":[{"name":"phi3"}]})";
  const std::string line_start = R"({"total":10,"completed":5,"status":")";
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    int status;
    std::string start;
  } cases[] = {
      {"status: the answer of the base address is not read", "GET", "/", 200, "Ollama is running"},
      {"status: an endless list", "GET", "/api/tags", 200, R"({"models":[{"name":")"},
      {"pull: an endless progress line", "POST", "/api/pull", 200, line_start},
      {"pull: an endless error body", "POST", "/api/pull", 500, "error "},
      {"delete: the success body is not read", "DELETE", "/api/delete", 200, "{}"},
      {"delete: an endless error body", "DELETE", "/api/delete", 404, "error "},
  };
  for (const auto& c : cases) {
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    test::LoopbackServer server([&](httplib::Server& s) {
      const auto handler = test::endless_reply(c.status, c.start, 'x', sent);
      const std::string path = c.path;
      if (path == "/") s.Get("/", handler);
      else s.Get("/", answer(200, "Ollama is running"));
      if (path == "/api/tags") s.Get("/api/tags", handler);
      else s.Get("/api/tags", answer(200, tags));
      s.Post("/api/pull", handler);
      s.Delete("/api/delete", handler);
    });
    const std::string method = c.method;
    if (method == "GET") {
      const auto st = check_ollama_status(server.url());
      EXPECT_TRUE(st.running) << c.what;
      EXPECT_EQ(st.models.size(), path_is(c.path, "/") ? 1u : 0u) << c.what;
    } else if (method == "POST") {
      std::vector<std::uint32_t> percents;
      auto st = pull_ollama_model(server.url(), "llama3.2", [&](std::uint32_t p) { percents.push_back(p); });
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error(), c.status == 200 ? "request or response body error for url (" + server.url("/api/pull") +
                                                  "): progress line longer than 65536 bytes"
                                            : "Ollama pull fehlgeschlagen: ")
          << c.what;
      EXPECT_TRUE(percents.empty()) << c.what;
    } else {
      auto st = delete_ollama_model(server.url(), "llama3.2");
      if (c.status == 200) {
        EXPECT_TRUE(st.ok()) << c.what << ": " << st.error();
      } else {
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error(), "Ollama delete fehlgeschlagen: ") << c.what;
      }
    }
    // Stopped before the counter is read, so the bytes sent are final.
    server.stop();
    EXPECT_LT(sent->load(), std::size_t{32} << 20) << c.what;
  }
}

// Just within its limit a reply still counts.
TEST(ReplyLimits, RepliesJustWithinTheirLimitsCount) {
  // a list of exactly 1 MiB, padded inside a key the list does not declare
  const std::string frame = R"({"models":[{"name":"phi3"}],"pad":""})";
  // Padded inside an extra key so the whole list is exactly kTagsReplyLimit bytes and still parses
  // to one model.
  const std::string list = R"({"models":[{"name":"phi3"}],"pad":")" + std::string(kTagsReplyLimit - frame.size(), 'p') + "\"}";
  ASSERT_EQ(list.size(), kTagsReplyLimit);
  // a progress line of exactly the line limit before its line feed
  const std::string line_frame = R"({"total":10,"completed":5,"status":""})";
  // A line of exactly kPullLineLimit bytes; the line feed comes after it. 5 of 10 gives 50, then
  // the closing 100.
  const std::string line = R"({"total":10,"completed":5,"status":")" + std::string(kPullLineLimit - line_frame.size(), 's') + "\"}";
  ASSERT_EQ(line.size(), kPullLineLimit);
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/", answer(200, "Ollama is running"));
    s.Get("/api/tags", answer(200, list));
    s.Post("/api/pull", answer(200, line + "\n"));
  });
  const auto st = check_ollama_status(server.url());
  ASSERT_EQ(st.models.size(), 1u);
  EXPECT_EQ(st.models[0].name, "phi3");
  std::vector<std::uint32_t> percents;
  auto pulled = pull_ollama_model(server.url(), "llama3.2", [&](std::uint32_t p) { percents.push_back(p); });
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(percents, (std::vector<std::uint32_t>{50, 100}));
}

// ---- commands -------------------------------------------------------------------------------

TEST(OllamaCommands, ModelNameIsRequired) {
  // A modelName of the wrong type is rejected before any work starts. The error names the argument
  // and the command, and the app receives no event.
  test::FakeApp app;
  Dispatcher d(build_command_table());
  for (const char* cmd : {"pull_ollama_model", "delete_ollama_model"}) {
    const auto r = d.call(app, cmd, "{\"modelName\":7}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.rfind(std::string("invalid args `modelName` for command `") + cmd + "`: ", 0), 0u) << r.value;
  }
  EXPECT_TRUE(app.events().empty());
}

// The command is called with no arguments and no fake server, and must still reply ok with exactly
// these three keys in this order.
TEST(OllamaCommands, StatusAlwaysReplies) {
  test::FakeApp app;
  Dispatcher d(build_command_table());
  const auto r = d.call(app, "check_ollama_status");
  ASSERT_TRUE(r.ok) << r.value;
  auto v = json::parse(r.value);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "installed");
  EXPECT_EQ(v->members[1].first, "running");
  EXPECT_EQ(v->members[2].first, "models");
}

}  // namespace
}  // namespace voxtrell::ollama
