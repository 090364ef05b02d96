// Writing and reading a full history (100 entries), the work of every dictation's last step.
#include <benchmark/benchmark.h>

#include "settings/history.hpp"

namespace {

// Fills the history up to kHistoryLimit entries with ids starting at 1, gives every odd index a
// cleaned text, and sets next_id one past the last id.
voxtrell::History full_history() {
  voxtrell::History h;
  for (std::uint64_t i = 0; i < voxtrell::kHistoryLimit; ++i)
    h.entries.push_back({i + 1, "2026-12-16 10:00:00", "Das ist ein Test mit einigen Wörtern, Nummer " + std::to_string(i),
                         i % 2 ? std::optional<std::string>("Bereinigter Text") : std::nullopt, "base", 3.3f});
  h.next_id = voxtrell::kHistoryLimit + 1;
  return h;
}

void BM_HistoryWrite(benchmark::State& state) {
  const auto h = full_history();
  // DoNotOptimize keeps the serialised string from being dropped as unused, so the writing is
  // really timed.
  for (auto _ : state) benchmark::DoNotOptimize(voxtrell::history_to_pretty_json(h));
}
BENCHMARK(BM_HistoryWrite);

void BM_HistoryRead(benchmark::State& state) {
  // The text is made once before the loop, so only the parsing is timed.
  const auto text = voxtrell::history_to_pretty_json(full_history());
  for (auto _ : state) benchmark::DoNotOptimize(voxtrell::parse_history(text));
}
BENCHMARK(BM_HistoryRead);

}  // namespace

BENCHMARK_MAIN();
