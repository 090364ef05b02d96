#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {
CommandTable sample_table(std::atomic<int>& body_runs) {
  CommandTable t;
  t.add("echo", CommandKind::Sync, [&body_runs](App&, const CommandArgs& a) -> Result<std::string> {
    ++body_runs;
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
  EXPECT_FALSE(d.invoke(app, "Echo", json::Value::object(), [](Reply) { FAIL() << "no reply expected"; }));
}

TEST(Dispatcher, SyncAnswersInPlaceAsyncFromAWorker) {
  test::FakeApp app;
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(runs));
  bool answered = false;
  d.handle(app, "fails", "{}", [&](Reply r) { answered = !r.ok; });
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

TEST(Dispatcher, LargeArgumentObjectsDecodeWithTheLastValueOfEachKey) {
  test::FakeApp app;
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(runs));
  // 100,000 distinct keys, then repeats of the two the command reads
  std::string args = "{";
  for (int i = 0; i < 100000; ++i) args += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  args += "\"someText\":\"a\",\"count\":1,\"k5\":{\"x\":1,\"x\":2},\"someText\":\"b\",\"count\":2}";
  auto r = d.call(app, "echo", args);
  EXPECT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "\"b2\"");

  auto v = json::parse(args);
  ASSERT_TRUE(v);
  json::normalize_arguments(*v);
  ASSERT_EQ(v->members.size(), 100002u);
  EXPECT_EQ(v->members[0].first, "k0");
  EXPECT_EQ(v->members[5].second.members.size(), 1u);  // nested objects too
  EXPECT_EQ(v->members[5].second.members[0].second.text, "2");
  EXPECT_EQ(v->members[100000].first, "someText");
  EXPECT_EQ(v->members[100001].second.text, "2");
}
