/*
 * Tests the history store: timestamp text from a clock, the history.json file in a temporary data
 * home, the limit of one hundred entries, removal, the reading rules, backups of unreadable files,
 * concurrent use, and how durations outside the float range are stored. FixedClock pins the
 * instant and can refuse local time, which drives the timestamp functions into their UTC fallback.
 * entries(n) builds a starting history that save_history writes before a test changes it. Each
 * store test opens its own TempDataHome, so history.json starts absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "settings/history.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {

// A clock with a fixed instant and, optionally, no local time.
class FixedClock : public Clock {
 public:
  // has_local false makes local_time return nullopt, the case in which history_timestamp falls
  // back to the UTC text.
  FixedClock(std::int64_t secs, bool has_local) : secs_(secs), local_(has_local) {}
  std::int64_t unix_seconds() const override { return secs_; }
  std::optional<std::tm> local_time(std::int64_t s) const override {
    if (!local_) return std::nullopt;
    // With local time allowed, the conversion is the system clock's, so it follows the machine's
    // time zone; the tests then check only lengths.
    return system_clock().local_time(s);
  }

 private:
  std::int64_t secs_;
  bool local_;
};

// Ids run from n down to 1, so the first element is the newest, the same order the file is written
// in (id 2 before id 1 below); next_id is n + 1, as after n additions.
History entries(std::size_t n) {
  History h;
  for (std::size_t i = 0; i < n; ++i)
    h.entries.push_back({n - i, "2026-01-01 10:00:00", "text " + std::to_string(n - i), std::nullopt, "base", 1.0f});
  h.next_id = n + 1;
  return h;
}

}  // namespace

// Negative seconds, even many days before the epoch, all print as the epoch's first second, and a
// time past year 9999 prints a five-digit year instead of failing.
TEST(HistoryClock, UtcFallbackComputation) {
  struct Case {
    std::int64_t secs;
    const char* text;
  } cases[] = {
      {1709251199, "2024-02-29 23:59:59"},
      {4107542400, "2100-03-01 00:00:00"},
      {-1, "1970-01-01 00:00:00"},
      {-86400 * 400, "1970-01-01 00:00:00"},
      {0, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},
      {1767225599, "2025-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.secs), c.text) << c.secs;
  // without local time the history and the statistics fall back
  FixedClock no_local(1709251199, false);
  EXPECT_EQ(history_timestamp(no_local), "2024-02-29 23:59:59");
  EXPECT_EQ(today_date_text(no_local), "");
  FixedClock local(1709251199, true);
  // 19 and 10 are the widths of "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD"; checking only the length
  // keeps the test free of the time zone.
  EXPECT_EQ(history_timestamp(local).size(), 19u);
  EXPECT_EQ(today_date_text(local).size(), 10u);
}

// Each addition goes to the front and takes next_id; the file uses two-space indents, writes a
// missing cleaned_text as null, escapes quotes and newlines, and prints whole durations with one
// decimal, as 12.0.
TEST(HistoryStore, AddToMissingFileWritesTheExactForm) {
  test::TempDataHome home;
  FixedClock clock(1709251199, false);
  ASSERT_TRUE(add_history_entry("Hallo \"Welt\"\n", std::nullopt, "base", 3.3f, clock));
  ASSERT_TRUE(add_history_entry("zwei", std::optional<std::string>("Zwei."), "tiny", 12.0f, clock));
  EXPECT_EQ(test::read_file(home.file("history.json")),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"timestamp\": \"2024-02-29 23:59:59\",\n"
            "      \"raw_text\": \"zwei\",\n"
            "      \"cleaned_text\": \"Zwei.\",\n"
            "      \"model\": \"tiny\",\n"
            "      \"duration_secs\": 12.0\n"
            "    },\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"timestamp\": \"2024-02-29 23:59:59\",\n"
            "      \"raw_text\": \"Hallo \\\"Welt\\\"\\n\",\n"
            "      \"cleaned_text\": null,\n"
            "      \"model\": \"base\",\n"
            "      \"duration_secs\": 3.3\n"
            "    }\n"
            "  ],\n"
            "  \"next_id\": 3\n"
            "}");
  // history_to_json gives the same fields in the same order, without whitespace.
  EXPECT_EQ(history_to_json(load_history()),
            "{\"entries\":[{\"id\":2,\"timestamp\":\"2024-02-29 23:59:59\",\"raw_text\":\"zwei\",\"cleaned_text\":"
            "\"Zwei.\",\"model\":\"tiny\",\"duration_secs\":12.0},{\"id\":1,\"timestamp\":\"2024-02-29 23:59:59\","
            "\"raw_text\":\"Hallo \\\"Welt\\\"\\n\",\"cleaned_text\":null,\"model\":\"base\",\"duration_secs\":3.3}],"
            "\"next_id\":3}");
  // Clearing resets next_id to 1 as well as emptying the entries, so the next addition gets id 1
  // again.
  ASSERT_TRUE(clear_history_file());
  EXPECT_EQ(test::read_file(home.file("history.json")), "{\n  \"entries\": [],\n  \"next_id\": 1\n}");
  // A small duration must survive the text form exactly and be written without an exponent.
  ASSERT_TRUE(add_history_entry("neu", std::nullopt, "base", 0.0000625f));
  auto h = load_history();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].id, 1u);
  EXPECT_EQ(h.entries[0].duration_secs, 0.0000625f);
  EXPECT_NE(test::read_file(home.file("history.json")).find("\"duration_secs\": 0.0000625"), std::string::npos);
}

// 100 entries hold ids 100 to 1; adding id 101 at the front drops id 1 at the back, leaving 101 to
// 2, and next_id becomes 102.
TEST(HistoryStore, LimitOfOneHundredAfterEveryAddition) {
  test::TempDataHome home;
  ASSERT_TRUE(save_history(entries(100)));
  ASSERT_TRUE(add_history_entry("newest", std::nullopt, "base", 1.0f));
  auto h = load_history();
  ASSERT_EQ(h.entries.size(), 100u);
  EXPECT_EQ(h.entries.front().id, 101u);
  EXPECT_EQ(h.entries.front().raw_text, "newest");
  EXPECT_EQ(h.entries.back().id, 2u);  // the former last one is gone
  EXPECT_EQ(h.next_id, 102u);

  // a longer file written from outside is read whole, then cut by the next addition
  ASSERT_TRUE(save_history(entries(150)));
  // Loading never cuts the list; only the next addition trims it to one hundred.
  EXPECT_EQ(load_history().entries.size(), 150u);
  ASSERT_TRUE(add_history_entry("x", std::nullopt, "base", 1.0f));
  EXPECT_EQ(load_history().entries.size(), 100u);
}

TEST(HistoryStore, RemovalKeepsOrderAndNextId) {
  test::TempDataHome home;
  // removing or clearing without a file creates the empty history
  ASSERT_TRUE(remove_history_entry(7));
  EXPECT_EQ(test::read_file(home.file("history.json")), "{\n  \"entries\": [],\n  \"next_id\": 1\n}");

  History h = entries(4);
  // entries(4) gives ids 4, 3, 2, 1; making the last one 2 as well shows that removal drops every
  // entry with the id, leaving 4 and 3, while next_id stays 5.
  h.entries[3].id = 2;  // two entries share an id
  ASSERT_TRUE(save_history(h));
  ASSERT_TRUE(remove_history_entry(2));
  auto after = load_history();
  ASSERT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(after.entries[0].id, 4u);
  EXPECT_EQ(after.entries[1].id, 3u);
  EXPECT_EQ(after.next_id, 5u);
  const auto before = test::read_file(home.file("history.json"));
  // Removing an id that is not there leaves the file byte for byte as it was.
  ASSERT_TRUE(remove_history_entry(99));
  EXPECT_EQ(test::read_file(home.file("history.json")), before);
}

// Accepted: a missing cleaned_text, unknown fields at both levels, 1e0 as a duration, and next_id
// at the largest 64-bit value. Rejected: a missing duration, a negative id, a fractional or
// missing next_id, a key given twice, and text after the object.
TEST(HistoryStore, ReadingRulesAndUnreadableFiles) {
  test::TempDataHome home;
  const std::string entry_prefix = "{\"entries\":[{\"id\":1,\"timestamp\":\"t\",\"raw_text\":\"r\",";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {entry_prefix + "\"model\":\"m\",\"duration_secs\":1}],\"next_id\":2}", true},  // cleaned_text missing
      {entry_prefix + "\"cleaned_text\":null,\"model\":\"m\",\"duration_secs\":1e0,\"x\":[]}],\"next_id\":2,\"y\":1}", true},
      {entry_prefix + "\"model\":\"m\"}],\"next_id\":2}", false},  // no duration
      {"{\"entries\":[{\"id\":-1,\"timestamp\":\"t\",\"raw_text\":\"r\",\"model\":\"m\",\"duration_secs\":1}],\"next_id\":2}", false},
      {"{\"entries\":[],\"next_id\":1.0}", false},
      {"{\"entries\":[]}", false},
      {"{\"entries\":[],\"next_id\":18446744073709551615}", true},
      {"{\"entries\":[],\"next_id\":1,\"next_id\":2}", false},
      {"{\"entries\":[],\"next_id\":1}garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_history(c.text).ok(), c.ok) << c.text;

  // a bad file reads as empty; the next addition keeps it as a backup and starts again at id 1
  const std::string bad = entry_prefix + "\"model\":\"m\"}],\"next_id\":2}";
  test::write_file(home.file("history.json"), bad);
  EXPECT_TRUE(load_history().entries.empty());
  EXPECT_EQ(load_history().next_id, 1u);
  // The addition starts from the empty history, so it gets id 1 and next_id 2, and the bad bytes
  // are kept in history.json.bak before being replaced.
  ASSERT_TRUE(add_history_entry("only", std::nullopt, "base", 2.0f));
  auto h = load_history();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].id, 1u);
  EXPECT_EQ(h.next_id, 2u);
  EXPECT_EQ(test::read_file(home.file("history.json.bak")), bad);

  // an entry without cleaned_text is written back with null
  test::write_file(home.file("history.json"), entry_prefix + "\"model\":\"m\",\"duration_secs\":1}],\"next_id\":2}");
  // Removing an absent id after loading this file leaves the missing cleaned_text in the null
  // form.
  ASSERT_TRUE(remove_history_entry(42));
  EXPECT_NE(test::read_file(home.file("history.json")).find("\"cleaned_text\": null"), std::string::npos);
}

// The remover's id never exists, so each of its calls only reads and rewrites the file; if either
// thread's read-modify-write ran over the other's, additions would be lost and the count would
// fall below 20 with next_id below 21.
TEST(HistoryStore, ConcurrentAdditionsAndRemovalsLoseNothing) {
  test::TempDataHome home;
  constexpr int kPerThread = 20;
  std::thread adder([] {
    // ASSERT_TRUE in a thread's lambda can only return from that lambda; a failure still marks the
    // test failed.
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(add_history_entry("a", std::nullopt, "base", 1.0f));
  });
  std::thread remover([] {
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(remove_history_entry(1000000));
  });
  adder.join();
  remover.join();
  auto h = load_history();
  EXPECT_EQ(h.entries.size(), static_cast<std::size_t>(kPerThread));
  EXPECT_EQ(h.next_id, static_cast<std::uint64_t>(kPerThread + 1));
}

// 1e39 is above the largest float, yet it is read as that largest float instead of failing the
// file, so later additions keep entry 1 and no backup is made.
TEST(HistoryStore, DurationsBeyondTheFloatRangeNeverCostTheFile) {
  test::TempDataHome home;
  // 95 bytes written from outside: a duration no 32-bit float holds
  const std::string outside =
      "{\"entries\":[{\"id\":1,\"timestamp\":\"\",\"raw_text\":\"\",\"model\":\"\",\"duration_secs\":1e39}],\"next_id\":2}";
  // The size check pins the literal, so the text cannot change without the test noticing.
  ASSERT_EQ(outside.size(), 95u);
  test::write_file(home.file("history.json"), outside);
  ASSERT_EQ(load_history().entries.size(), 1u);
  EXPECT_EQ(load_history().entries[0].duration_secs, std::numeric_limits<float>::max());
  ASSERT_TRUE(add_history_entry("zwei", std::nullopt, "base", 1.5f));
  ASSERT_TRUE(add_history_entry("drei", std::nullopt, "base", 2.5f));
  auto h = load_history();
  ASSERT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.entries[2].id, 1u);
  EXPECT_EQ(h.entries[2].duration_secs, std::numeric_limits<float>::max());
  EXPECT_EQ(h.next_id, 4u);
  EXPECT_FALSE(std::filesystem::exists(home.file("history.json.bak")));

  // durations that are not finite are stored as the nearest number the reader takes
  struct Case {
    float given, stored;
  } cases[] = {{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()},
               {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::lowest()},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  // Each case adds at the front: infinity is stored as the largest float, minus infinity as the
  // lowest, and NaN as 0; the file must still parse, and h carries the count so each pass expects
  // exactly one more entry.
  for (const auto& c : cases) {
    ASSERT_TRUE(add_history_entry("x", std::nullopt, "base", c.given));
    auto after = parse_history(test::read_file(home.file("history.json")));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->entries[0].duration_secs, c.stored);
    EXPECT_EQ(after->entries.size(), h.entries.size() + 1);
    h = *after;
  }
}
