/*
 * Checks the Dispatcher with a small command table. A synchronous body that echoes its decoded
 * arguments shows the refusal texts, which key wins among duplicates, and which error is reported
 * first. Sync commands answer before handle returns, and async ones answer from another thread.
 * Long commands that outnumber the runtime's workers must not keep async commands from answering.
 * A large argument object is decoded so that each key keeps its first position but takes its last
 * value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {
CommandTable sample_table(std::atomic<int>& body_runs) {
  CommandTable t;
  t.add("echo", CommandKind::Sync, [&body_runs](App&, const CommandArgs& a) -> Result<std::string> {
    // The counter goes up before the arguments are decoded, so calls refused for bad arguments
    // still count. The seven echo cases give 7, and the unknown names add none.
    ++body_runs;
    // someText is read before count, which is why a case missing both keys reports someText.
    auto text = a.get("someText", json::read_string);
    if (!text) return std::move(text).take_error();
    auto n = a.get("count", json::read_u32);
    if (!n) return std::move(n).take_error();
    return json::quote(*text + std::to_string(*n));
  });
  t.add("fails", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return make_error("Etwas ging schief"); });
  t.add("slow", CommandKind::Async, [](App&, const CommandArgs&) -> Result<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reply_null();
  });
  return t;
}
}  // namespace

TEST(Dispatcher, DecodesArgumentsInOrderWithExactRefusals) {
  test::FakeApp app;
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(runs));
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string value;
  } cases[] = {
      {"echo", "{\"someText\":\"a\",\"count\":2,\"extra\":[1],\"app\":1,\"state\":{}}", true, "\"a2\""},
      {"echo", "{}", false,
       "invalid args `someText` for command `echo`: command echo missing required key someText"},
      {"echo", "{\"count\":-1}", false,
       "invalid args `someText` for command `echo`: command echo missing required key someText"},
      {"echo", "{\"someText\":\"a\",\"count\":-1}", false,
       "invalid args `count` for command `echo`: invalid value: integer `-1`, expected u32"},
      {"echo", "{\"someText\":\"a\",\"count\":1.5}", false,
       "invalid args `count` for command `echo`: invalid type: floating point `1.5`, expected u32"},
      {"echo", "{\"someText\":null,\"count\":1}", false,
       "invalid args `someText` for command `echo`: invalid type: null, expected a string"},
      {"echo", "{\"someText\":\"x\",\"someText\":\"y\",\"count\":0}", true, "\"y0\""},
      {"Echo", "{}", false, "Command Echo not found"},
      {"", "{}", false, "Command  not found"},
      {"fails", "{}", false, "Etwas ging schief"},
      {"slow", "{}", true, "null"},
  };
  for (const auto& c : cases) {
    auto r = d.call(app, c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.value, c.value) << c.name << " " << c.args;
  }
  EXPECT_EQ(runs.load(), 7);  // unknown names never reach a body
  // invoke returns false for an unknown name and never calls the reply.
  EXPECT_FALSE(d.invoke(app, "Echo", json::Value::object(), [](Reply) { FAIL() << "no reply expected"; }));
}

TEST(Dispatcher, SyncAnswersInPlaceAsyncFromAWorker) {
  test::FakeApp app;
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(runs));
  bool answered = false;
  d.handle(app, "fails", "{}", [&](Reply r) { answered = !r.ok; });
  // A sync command's reply has already run by the time handle returns.
  EXPECT_TRUE(answered);

  // an async body runs on another thread and answers from there
  auto p = std::make_shared<std::promise<std::thread::id>>();
  auto fut = p->get_future();
  d.handle(app, "slow", "{}", [p](Reply r) {
    EXPECT_TRUE(r.ok);
    p->set_value(std::this_thread::get_id());
  });
  EXPECT_NE(fut.get(), std::this_thread::get_id());
}

// Starts worker_count + 2 long commands that all block on one gate. Every one of them must be
// running at once, and a plain async command must still answer while they wait.
TEST(Dispatcher, LongCommandsBeyondTheWorkersLeaveTheAsyncOnesAnswering) {
  test::FakeApp app;
  std::atomic<int> runs{0};
  CommandTable t = sample_table(runs);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<std::size_t> waiting{0};
  // opened at the latest when the test ends, so no long command outlives it
  struct OpenAtEnd {
    std::promise<void>& p;
    bool opened = false;
    void operator()() {
      // Using exchange guards against a second set_value, which a promise would reject. That lets
      // the destructor open the gate safely even after the test already has.
      if (!std::exchange(opened, true)) p.set_value();
    }
    ~OpenAtEnd() { (*this)(); }
  } open_gate{open};
  t.add("wait", CommandKind::AsyncLong, [&waiting, gate](App&, const CommandArgs& a) -> Result<std::string> {
    auto id = a.get("id", json::read_u32);
    if (!id) return std::move(id).take_error();
    ++waiting;
    gate.wait();
    return std::to_string(*id);
  });
  Dispatcher d(std::move(t));

  // Two more commands than there are workers, so the long commands cannot all fit on the workers
  // at once.
  const std::size_t n = app.runtime().worker_count() + 2;
  std::vector<std::future<Reply>> long_calls;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = std::make_shared<std::promise<Reply>>();
    long_calls.push_back(p->get_future());
    d.handle(app, "wait", "{\"id\":" + std::to_string(i) + "}", [p](Reply r) { p->set_value(std::move(r)); });
  }
  ASSERT_TRUE(test::wait_until([&] { return waiting == n; })) << waiting << " of " << n << " long commands run";
  auto slow = std::async(std::launch::async, [&] { return d.call(app, "slow"); });
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "an async command waited";
  EXPECT_EQ(slow.get().value, "null");
  // a long command's arguments are refused like any other's
  EXPECT_EQ(d.call(app, "wait", "{}").value, "invalid args `id` for command `wait`: command wait missing required key id");

  open_gate();
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(long_calls[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(long_calls[i].get().value, std::to_string(i));
  }
}

TEST(Dispatcher, LargeArgumentObjectsDecodeWithTheLastValueOfEachKey) {
  test::FakeApp app;
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(runs));
  // 100,000 distinct keys, then repeats of the two the command reads
  std::string args = "{";
  for (int i = 0; i < 100000; ++i) args += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The last someText and count win, which gives "b2". k5 is replaced by an object that itself
  // holds a duplicate key.
  args += "\"someText\":\"a\",\"count\":1,\"k5\":{\"x\":1,\"x\":2},\"someText\":\"b\",\"count\":2}";
  auto r = d.call(app, "echo", args);
  EXPECT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "\"b2\"");

  auto v = json::parse(args);
  ASSERT_TRUE(v);
  json::normalize_arguments(*v);
  // Two duplicates were removed, leaving 100,002 members. Each key stays at the position of its
  // first occurrence but takes its last value, so k5 at index 5 holds the object reduced to x = 2.
  ASSERT_EQ(v->members.size(), 100002u);
  EXPECT_EQ(v->members[0].first, "k0");
  EXPECT_EQ(v->members[5].second.members.size(), 1u);  // nested objects too
  EXPECT_EQ(v->members[5].second.members[0].second.text, "2");
  EXPECT_EQ(v->members[100000].first, "someText");
  EXPECT_EQ(v->members[100001].second.text, "2");
}
