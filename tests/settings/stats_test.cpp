/*
 * Tests how compute_stats counts a history, how stats_to_json writes the result, and how get_stats
 * reads the history file. Recordings count as today's when their timestamp starts with the given
 * date. Words come from the cleaned text when one is present and from the raw text otherwise, and
 * durations are summed. A missing or unparsable history file counts as an empty one.
 */
#include <gtest/gtest.h>

#include "settings/stats.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {
// Builds a history entry with the fixed values 1 and "base"; only the timestamp, the raw and
// cleaned texts and the duration vary between entries.
HistoryEntry entry(std::string ts, std::string raw, std::optional<std::string> cleaned, float secs) {
  return HistoryEntry{1, std::move(ts), std::move(raw), std::move(cleaned), "base", secs};
}
}  // namespace

TEST(Stats, CountsTodayWordsAndDuration) {
  History h;
  h.entries = {
      entry("2026-12-16 09:00:00", "zwei  Wörter\n", std::nullopt, 3.3f),
      entry("2026-12-15 23:59:59", "roh roh roh", std::optional<std::string>("sauber"), 1.0f),
      entry("2026-12-16", " \t\n", std::nullopt, 0.5f),
      entry("2026-12-1", "a\xC2\xA0" "b", std::nullopt, 0.0f),          // shorter than the date: not today
      entry("2026-12-16 10:00:00", "a\xE2\x80\x8B" "b", std::optional<std::string>(""), 0.25f),  // empty cleaned
  };
  auto s = compute_stats(h, "2026-12-16");
  // Three entries start with "2026-12-16": the first, the one holding the date alone, and the
  // last. The 23:59:59 entry of the day before and the cut-off "2026-12-1" do not.
  EXPECT_EQ(s.today_recordings, 3u);
  EXPECT_EQ(s.total_recordings, 5u);
  // The counts are 2 for the double-spaced raw text and 1 for "sauber", since a present cleaned
  // text replaces the raw one. Whitespace alone gives 0, a no-break space separates "a" and "b"
  // into 2, and an empty cleaned text gives 0 even though its raw text has content.
  EXPECT_EQ(s.total_words, 2u + 1u + 0u + 2u + 0u);
  EXPECT_EQ(s.total_duration_secs, 3.3f + 1.0f + 0.5f + 0.0f + 0.25f);
  // no date (local time unavailable): every entry is today's
  EXPECT_EQ(compute_stats(h, "").today_recordings, 5u);
}

TEST(Stats, ReplyForm) {
  History h;
  h.entries = {entry("x", "eins", std::nullopt, 3.3f)};
  // The float 3.3f is written as its value widened to double, 3.299999952316284, and the keys
  // appear sorted by name.
  EXPECT_EQ(stats_to_json(compute_stats(h, "y")),
            "{\"today_recordings\":0,\"total_duration_secs\":3.299999952316284,\"total_recordings\":1,\"total_words\":1}");
  // An empty history gives zeros everywhere, and the duration is still written with a fraction, as
  // 0.0.
  EXPECT_EQ(stats_to_json(compute_stats(History{}, "y")),
            "{\"today_recordings\":0,\"total_duration_secs\":0.0,\"total_recordings\":0,\"total_words\":0}");
  h.entries = {entry("x", "", std::nullopt, 12.0f)};
  // A whole-number duration keeps its ".0".
  EXPECT_NE(stats_to_json(compute_stats(h, "")).find("\"total_duration_secs\":12.0,"), std::string::npos);
  // Summing two float maxima overflows to infinity, which JSON cannot hold, so the duration is
  // written as null.
  h.entries = {entry("x", "", std::nullopt, std::numeric_limits<float>::max()),
               entry("x", "", std::nullopt, std::numeric_limits<float>::max())};
  EXPECT_NE(stats_to_json(compute_stats(h, "")).find("\"total_duration_secs\":null,"), std::string::npos);
}

TEST(Stats, MissingOrUnreadableHistoryCountsAsEmpty) {
  test::TempDataHome home;
  auto s = get_stats();
  EXPECT_EQ(s.total_recordings, 0u);
  test::write_file(home.file("history.json"), "{not json");
  s = get_stats();
  EXPECT_EQ(s.total_recordings, 0u);
  EXPECT_EQ(s.total_words, 0u);
  // After an unreadable file, adding an entry still succeeds, and the stats then count only that
  // entry.
  ASSERT_TRUE(add_history_entry("heute gesprochen", std::nullopt, "base", 2.0f));
  s = get_stats();
  EXPECT_EQ(s.today_recordings, 1u);  // written and counted with the same local clock
  EXPECT_EQ(s.total_words, 2u);
}
