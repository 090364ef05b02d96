// How long a capture start takes on the test desktop's sound server (scripts/testenv): device
// choice, configuration, stream and the wait for its first data, for each virtual microphone.
// The stop after each start is not timed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "audio/capture.hpp"

namespace {

using namespace voxtrell;

void BM_StartCapture(benchmark::State& state, const std::string& microphone) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("PULSE_SERVER is not set: run inside the test desktop");
    return;
  }
  for (auto _ : state) {
    CaptureSession session;
    const auto started = start_capture(session, microphone);
    state.PauseTiming();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    (void)stop_capture(session);
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_StartCapture, MicA_48kStereoI16, std::string("Test Mic A"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartCapture, MicB_44kMonoF32, std::string("Test Mic B"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartCapture, MicC_22kThreeU8, std::string("Test Mic C"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
