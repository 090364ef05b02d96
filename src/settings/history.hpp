/*
 * Declares the history records and the operations on history.json. load_history, save_history,
 * add_history_entry, remove_history_entry and clear_history_file each work on the file under one
 * shared lock. The json and parse functions only convert between a History and its text.
 * add_history_entry stamps each entry through the given Clock, which defaults to the system clock.
 */
#pragma once
// The history of dictations in history.json: newest first, at most 100 entries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "settings/clock.hpp"

namespace voxtrell {

// Once an addition leaves more entries than this, the oldest ones are dropped.
inline constexpr std::size_t kHistoryLimit = 100;

struct HistoryEntry {
  std::uint64_t id = 0;
  std::string timestamp;
  std::string raw_text;
  std::optional<std::string> cleaned_text;
  std::string model;
  // In seconds; a NaN or infinite value is replaced by a finite one when written.
  float duration_secs = 0;

  bool operator==(const HistoryEntry&) const = default;
};

struct History {
  std::vector<HistoryEntry> entries;
  // The id the next added entry receives; a fresh History starts at 1.
  std::uint64_t next_id = 1;
};

std::filesystem::path history_path();
// Never fails: a missing or unreadable file gives the empty history.
History load_history();
Status save_history(const History& history);
Status add_history_entry(const std::string& raw_text, const std::optional<std::string>& cleaned_text,
                         const std::string& model, float duration_secs,
                         const Clock& clock = system_clock());
Status remove_history_entry(std::uint64_t id);
Status clear_history_file();

std::string history_to_json(const History& history);
std::string history_to_pretty_json(const History& history);
Result<History> parse_history(std::string_view text);

}  // namespace voxtrell
