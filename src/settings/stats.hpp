#pragma once
// Usage figures counted afresh from the history.
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/clock.hpp"
#include "settings/history.hpp"

namespace voxtrell {

struct Stats {
  std::uint64_t today_recordings = 0;
  float total_duration_secs = 0;  // summed as 32-bit floats, written widened to 64 bits
  std::uint64_t total_recordings = 0;
  std::uint64_t total_words = 0;
};

// today: the date text entries must begin with; empty matches every entry
Stats compute_stats(const History& history, std::string_view today);
std::string stats_to_json(const Stats& stats);
// load_history + today's local date + compute_stats
Stats get_stats(const Clock& clock = system_clock());

}  // namespace voxtrell
