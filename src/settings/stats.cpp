/*
 * Counts usage figures from a History and writes them out as JSON. get_stats loads the history and
 * today's local date text, and compute_stats then makes one pass over the entries.
 */
#include "settings/stats.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace voxtrell {

Stats compute_stats(const History& history, std::string_view today) {
  Stats s;
  s.total_recordings = history.entries.size();
  for (const auto& e : history.entries) {
    // An entry counts for today when its timestamp begins with the date text. An empty text
    // matches every entry, which is what happens when local time is unavailable.
    if (e.timestamp.size() >= today.size() && std::string_view(e.timestamp).substr(0, today.size()) == today)
      ++s.today_recordings;
    // Words are counted in the cleaned text when there is one, and otherwise in the raw text.
    s.total_words += utf8::count_words(e.cleaned_text ? *e.cleaned_text : e.raw_text);
    s.total_duration_secs += e.duration_secs;
  }
  return s;
}

std::string stats_to_json(const Stats& s) {
  json::Writer w;
  w.begin_object();
  w.key("today_recordings").value(s.today_recordings);
  w.key("total_duration_secs").value(static_cast<double>(s.total_duration_secs));
  w.key("total_recordings").value(s.total_recordings);
  w.key("total_words").value(s.total_words);
  w.end_object();
  return w.take();
}

Stats get_stats(const Clock& clock) { return compute_stats(load_history(), today_date_text(clock)); }

}  // namespace voxtrell
