// The recording commands and the level events keep answering while more Ollama pulls than the
// runtime has workers stream their progress slowly from a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include "commands/commands.hpp"
#include "loopback_http.hpp"
#include "test_support.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

namespace {

// The promise sits behind a shared_ptr so the reply callback stays copyable while the promise
// itself is move-only; if the dispatcher never calls the callback, the future never becomes ready,
// which is why callers go through answer.
std::future<Reply> invoke(const Dispatcher& d, App& app, std::string_view name, std::string_view args = "{}") {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto fut = promise->get_future();
  d.handle(app, name, args, [promise](Reply r) { promise->set_value(std::move(r)); });
  return fut;
}

// the reply when it comes within the time, else a failed one saying so
Reply answer(std::future<Reply>& f, std::string_view name) {
  // The 30 s bound turns a command that never replies into a failed assertion with a readable
  // message instead of a hung test.
  if (f.wait_for(30s) != std::future_status::ready) return Reply{false, std::string(name) + " did not answer"};
  return f.get();
}

// A fake Ollama whose pulls send a progress line every 50 ms until the test lets them finish.
struct SlowPulls {
  explicit SlowPulls(std::size_t connections)
      : server([this, connections](httplib::Server& s) {
          // The server's pool is sized to the number of connections the test expects at once; with
          // fewer threads, extra pulls would queue inside the server and arrived would never reach
          // the count the test waits for.
          s.new_task_queue = [connections] { return new httplib::ThreadPool(connections); };
          s.Post("/api/pull", [this](const httplib::Request&, httplib::Response& res) {
            // Counted when the request arrives, before any progress is streamed, so the test can
            // tell that every pull is really in flight.
            ++arrived;
            res.set_chunked_content_provider("application/x-ndjson", [this](size_t, httplib::DataSink& sink) {
              // done cycles 1, 2, …, 99, then back to 1 (99 % 99 + 1), so no streamed line ever
              // reports completed equal to total; the loop ends only when finish opens or the
              // client drops the connection, which makes write fail.
              for (int done = 1; !finish.wait(50ms); done = done % 99 + 1) {
                const std::string line = R"({"status":"pulling","total":100,"completed":)" + std::to_string(done) + "}\n";
                if (!sink.write(line.data(), line.size())) return false;
              }
              const std::string last = "{\"status\":\"success\"}\n";
              sink.write(last.data(), last.size());
              sink.done();
              return true;
            });
          });
        }) {}
  // Opening the gate in the body runs before any member is destroyed, so every provider still
  // looping ends and the server can stop.
  ~SlowPulls() { finish.open(); }

  test::Gate finish;
  std::atomic<std::size_t> arrived{0};
  // Declared last so it starts after finish and arrived, which its handlers use, and is destroyed
  // before them.
  test::LoopbackServer server;
};

}  // namespace

TEST(LongCommands, RecordingAnswersWhileMorePullsThanWorkersAreInFlight) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: run inside the test desktop";
  test::TempDataHome home;
  home.place_model();
  test::FakeApp app;
  // Four more pulls than runtime workers: if each pull held a worker, the recording commands below
  // would find none free.
  const std::size_t pulls = app.runtime().worker_count() + 4;
  SlowPulls ollama(pulls + 4);
  CommandTable table = build_command_table();
  register_network_commands(table, ollama.server.url());
  const Dispatcher d(std::move(table));

  std::vector<std::future<Reply>> in_flight;
  for (std::size_t i = 0; i < pulls; ++i)
    in_flight.push_back(invoke(d, app, "pull_ollama_model", "{\"modelName\":\"m" + std::to_string(i) + "\"}"));
  // All pulls must have reached the server before recording starts, otherwise the test would not
  // prove they overlap.
  ASSERT_TRUE(test::wait_until([&] { return ollama.arrived == pulls; }, 20s))
      << ollama.arrived << " of " << pulls << " pulls reached the server";
  ASSERT_TRUE(app.wait_for_events([](const auto& ev) { return ev.size() >= 20; })) << "no pull progress";

  auto start = invoke(d, app, "start_recording");
  auto started = answer(start, "start_recording");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(d.call(app, "is_recording").value, "true");
  // A baseline, so the wait below needs five new level events after the start rather than any
  // earlier ones.
  const auto levels_before = app.events_named("audio-level").size();
  EXPECT_TRUE(app.wait_for_events([&](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.name == "audio-level"; }) >=
           static_cast<std::ptrdiff_t>(levels_before + 5);
  })) << "the level task stalled";
  auto cancel = invoke(d, app, "cancel_recording");
  auto cancelled = answer(cancel, "cancel_recording");
  ASSERT_TRUE(cancelled.ok) << cancelled.value;
  EXPECT_EQ(d.call(app, "is_recording").value, "false");
  auto ops = app.window_ops();
  // The overlay must have been shown at some point and hidden as the last window operation.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "show overlay"), ops.end());
  EXPECT_EQ(ops.back(), "hide overlay");

  // the pulls were in flight the whole time, and all of them finish
  for (auto& f : in_flight) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a pull ended early";
  // Released only now; each stream then ends with its success line.
  ollama.finish.open();
  for (auto& f : in_flight) {
    auto r = answer(f, "pull_ollama_model");
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "null");
  }
  // Exactly one progress event with payload 100 is expected per pull.
  const auto progress = app.events_named("ollama-pull-progress");
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto& e) { return e.payload == "100"; }),
            static_cast<std::ptrdiff_t>(pulls));
}
