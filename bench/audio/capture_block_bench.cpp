// The capture thread's work for one 10 ms block of 48 kHz stereo 16-bit audio: conversion,
// level, mixdown, resampling to 16 kHz and the append. "x_realtime" is how many seconds of
// audio one second of this work handles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/conditioning.hpp"

namespace {

using namespace voxtrell;

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz
constexpr std::size_t kChannels = 2;
constexpr double kBlockSecs = 0.010;
// Argument: blocks per recording, after which the buffer starts afresh as the next recording's
// would: 1000 (a 10 s dictation, one buffer piece) and 30000 (five minutes, the default
// maximum, ten pieces). The fresh memory that each recording touches is part of the cost.

std::vector<std::int16_t> speech_like_block() {
  std::vector<std::int16_t> b(kFrames * kChannels);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * t) + 2000 * std::sin(2 * M_PI * 1700 * t));
    b[2 * i] = v;
    b[2 * i + 1] = static_cast<std::int16_t>(v / 2);
  }
  return b;
}

InputCallbackState fresh_state() {
  return {std::make_shared<LevelCell>(), std::make_shared<SampleBuffer>(), kChannels, 48000 / 16000.0, 48000};
}

void set_realtime(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSecs, benchmark::Counter::kIsRate);
}

void BM_InputDataCallback_48kStereoI16(benchmark::State& state) {
  const auto block = speech_like_block();
  auto st = fresh_state();
  const std::int64_t per_recording = state.range(0);
  std::int64_t n = 0;
  for (auto _ : state) {
    input_data_callback(st, std::span<const std::int16_t>(block));
    if (++n % per_recording == 0) {
      state.PauseTiming();
      st.buffer = std::make_shared<SampleBuffer>();
      state.ResumeTiming();
    }
  }
  set_realtime(state);
}
BENCHMARK(BM_InputDataCallback_48kStereoI16)->Arg(1000)->Arg(30000);

void BM_Convert_48kStereoI16(benchmark::State& state) {
  const auto block = speech_like_block();
  for (auto _ : state) benchmark::DoNotOptimize(convert_samples(std::span<const std::int16_t>(block)));
  set_realtime(state);
}
BENCHMARK(BM_Convert_48kStereoI16);

void BM_Level_48kStereo(benchmark::State& state) {
  const auto samples = convert_samples(std::span<const std::int16_t>(speech_like_block()));
  for (auto _ : state) benchmark::DoNotOptimize(block_level(samples));
  set_realtime(state);
}
BENCHMARK(BM_Level_48kStereo);

void BM_ProcessInputBlock_48kStereo(benchmark::State& state) {
  const auto samples = convert_samples(std::span<const std::int16_t>(speech_like_block()));
  auto st = fresh_state();
  const std::int64_t per_recording = state.range(0);
  std::int64_t n = 0;
  for (auto _ : state) {
    st.process_input_block(samples);
    if (++n % per_recording == 0) {
      state.PauseTiming();
      st.buffer = std::make_shared<SampleBuffer>();
      state.ResumeTiming();
    }
  }
  set_realtime(state);
}
BENCHMARK(BM_ProcessInputBlock_48kStereo)->Arg(1000)->Arg(30000);

}  // namespace

BENCHMARK_MAIN();
