/*
 * Keeps the dictation history in history.json as JSON, with the entries newest first and a next_id
 * counter. Each public operation takes one process-wide mutex and runs load_locked, its change and
 * save_locked under it, so the _locked helpers expect that lock to be held already. Loading never
 * fails: a missing, unreadable or unparsable file gives an empty History. Saving first hands the
 * existing file to files::keep_unreadable with a parse check, stops with its status when that
 * check fails, and otherwise writes atomically.
 */
#include "settings/history.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/files.hpp"
#include "common/log.hpp"
#include "settings/data_dir.hpp"

namespace voxtrell {
namespace {

constexpr std::string_view kHistoryFile = "history.json";

// One lock around each whole read-change-write, so that a dictation and a removal at the same
// time never lose an entry.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// A duration the reader refuses (null for a value that is not finite) would cost the whole file.
float storable(float f) {
  // NaN becomes 0 and an infinity becomes the largest finite float of its sign, so the number
  // written is one the reader accepts.
  if (std::isnan(f)) return 0.0f;
  if (std::isinf(f)) return f > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  return f;
}

void write_history(json::Writer& w, const History& h) {
  w.begin_object();
  w.key("entries").begin_array();
  for (const auto& e : h.entries) {
    w.begin_object();
    w.key("id").value(e.id);
    w.key("timestamp").value(e.timestamp);
    w.key("raw_text").value(e.raw_text);
    w.key("cleaned_text").optional(e.cleaned_text);
    w.key("model").value(e.model);
    w.key("duration_secs").value(storable(e.duration_secs));
    w.end_object();
  }
  w.end_array();
  w.key("next_id").value(h.next_id);
  w.end_object();
}

Result<HistoryEntry> read_entry(const json::Value& v) {
  auto obj = json::ObjectReader::open(v, "struct HistoryEntry");
  if (!obj) return std::move(obj).take_error();
  HistoryEntry e;
// For each required key, a missing key or a value of the wrong type returns that error at once, so
// one bad entry fails the whole parse.
#define VOX_REQUIRED(key, reader, target)               \
  {                                                     \
    auto f = obj->required(key);                        \
    if (!f) return std::move(f).take_error();           \
    auto r = reader(**f);                               \
    if (!r) return std::move(r).take_error();           \
    target = std::move(*r);                             \
  }
  VOX_REQUIRED("id", json::read_u64, e.id)
  VOX_REQUIRED("timestamp", json::read_string, e.timestamp)
  VOX_REQUIRED("raw_text", json::read_string, e.raw_text)
  {
    // cleaned_text may be left out: a null field pointer leaves the optional empty, while a
    // present value is read through read_optional_string.
    auto f = obj->optional("cleaned_text");
    if (!f) return std::move(f).take_error();
    if (*f) {
      auto r = json::read_optional_string(**f);
      if (!r) return std::move(r).take_error();
      e.cleaned_text = std::move(*r);
    }
  }
  VOX_REQUIRED("model", json::read_string, e.model)
  VOX_REQUIRED("duration_secs", json::read_f32, e.duration_secs)
#undef VOX_REQUIRED
  return e;
}

Status save_locked(const History& history) {
  // The error from creating the folder is kept so that write_atomic can report it if the write
  // then fails.
  const auto [path, folder_error] = data_file(kHistoryFile);
  // The check parses the text already on disk; when keep_unreadable reports failure, the save
  // returns its status and nothing is written.
  if (auto kept = files::keep_unreadable(path, [](std::string_view t) { return parse_history(t).ok(); }); !kept)
    return kept;
  return files::write_atomic(path, history_to_pretty_json(history), folder_error);
}

History load_locked() {
  // Any failure to read gives the empty history.
  auto text = files::read_stored_text(history_path(), log::kSettings, "einen leeren Verlauf");
  if (!text) return {};
  auto h = parse_history(*text);
  // A parse error also gives a fresh History, with next_id back at 1.
  return h ? std::move(*h) : History{};
}

}  // namespace

std::filesystem::path history_path() { return data_file_path(kHistoryFile); }

Result<History> parse_history(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::move(v).take_error();
  auto obj = json::ObjectReader::open(*v, "struct History");
  if (!obj) return std::move(obj).take_error();
  History h;
  auto entries = obj->required("entries");
  if (!entries) return std::move(entries).take_error();
  // The entries value must be an array; any other type is rejected with a message that describes
  // what was found.
  if ((*entries)->type != json::Type::Array)
    return json::error_at(**entries, "invalid type: " + json::describe(**entries) + ", expected a sequence");
  for (const auto& item : (*entries)->items) {
    auto e = read_entry(item);
    if (!e) return std::move(e).take_error();
    h.entries.push_back(std::move(*e));
  }
  auto next = obj->required("next_id");
  if (!next) return std::move(next).take_error();
  auto n = json::read_u64(**next);
  if (!n) return std::move(n).take_error();
  h.next_id = *n;
  return h;
}

std::string history_to_json(const History& h) {
  json::Writer w;
  write_history(w, h);
  return w.take();
}

std::string history_to_pretty_json(const History& h) {
  json::Writer w(true);
  write_history(w, h);
  return w.take();
}

History load_history() {
  std::lock_guard lock(file_mutex());
  return load_locked();
}

Status save_history(const History& history) {
  std::lock_guard lock(file_mutex());
  return save_locked(history);
}

Status add_history_entry(const std::string& raw_text, const std::optional<std::string>& cleaned_text,
                         const std::string& model, float duration_secs, const Clock& clock) {
  // Load, change and save all run under one lock, so two additions at the same time get different
  // ids and neither is lost.
  std::lock_guard lock(file_mutex());
  History h = load_locked();
  HistoryEntry e{h.next_id, history_timestamp(clock), raw_text, cleaned_text, model, duration_secs};
  // Newest first: inserting at the front and then cutting to kHistoryLimit drops the oldest
  // entries. With 100 stored, the new entry makes 101 and the last one is removed.
  h.entries.insert(h.entries.begin(), std::move(e));
  // next_id keeps rising past removed and cut entries, so ids keep increasing as long as the file
  // keeps loading.
  ++h.next_id;
  if (h.entries.size() > kHistoryLimit) h.entries.resize(kHistoryLimit);
  return save_locked(h);
}

Status remove_history_entry(std::uint64_t id) {
  std::lock_guard lock(file_mutex());
  History h = load_locked();
  // An id that is not present leaves the entries as they were, but the file is still rewritten.
  std::erase_if(h.entries, [id](const HistoryEntry& e) { return e.id == id; });
  return save_locked(h);
}

Status clear_history_file() {
  std::lock_guard lock(file_mutex());
  // This writes an empty history, so next_id starts again at 1.
  return save_locked(History{});
}

}  // namespace voxtrell
