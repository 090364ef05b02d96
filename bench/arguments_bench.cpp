// Decoding a command's argument object: one duplicate-free pass over its keys, however many the
// page sends.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"

namespace {

void BM_NormalizeArguments(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < state.range(0); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto parsed = voxtrell::json::parse(text);
  for (auto _ : state) {
    state.PauseTiming();
    auto v = *parsed;
    state.ResumeTiming();
    voxtrell::json::normalize_arguments(v);
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NormalizeArguments)->RangeMultiplier(10)->Range(10, 100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
