// Resident memory of the real program over a series of dictations: before the first, after
// each, and the last against the first. The program runs as in the desktop tests (started by
// WebKitWebDriver, commands through its main page); every dictation records a spoken sentence
// played into the default microphone for a fixed time. The model is a synthetic one of
// whisper's "base" shape (real sizes, random weights) whose every text ends at once, so that a
// transcription costs the load and the encoder, not hundreds of random tokens; it gives no
// text, so the dictation ends with "Kein Text zum Einfügen" after the history entry.
//   source scripts/testenv/env.sh; testenv_start
//   build/bench/memory/bench_dictation_memory [dictations=10] [seconds=6.7]; testenv_stop
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "real_program.hpp"
#include "synth_whisper_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// VmRSS and VmHWM of a process in MB
struct Memory {
  double rss = 0, peak = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double kb = 0;
    fields >> key >> kb;
    if (key == "VmRSS:") m.rss = kb / 1024.0;
    if (key == "VmHWM:") m.peak = kb / 1024.0;
  }
  return m;
}

// what is left once the program is idle again: the reading after a short quiet spell
Memory settled(pid_t pid) {
  std::this_thread::sleep_for(2s);
  return memory_of(pid);
}

}  // namespace

int main(int argc, char** argv) {
  const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 6.7;
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "needs the test desktop (DISPLAY, PULSE_SERVER): see the head of this file\n");
    return 1;
  }

  voxtrell::test::RealProgram program;
  const auto models = program.data_dir() / "models";
  std::filesystem::create_directories(models);
  auto shape = voxtrell::synth::base_shape();
  shape.ends_at_once = true;
  if (auto err = voxtrell::synth::write_model(models / "ggml-base.bin", shape); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const auto wav = program.base() / "speech.wav";
  auto spoken = voxtrell::process::run({"espeak-ng", "-v", "de", "-w", wav.string(),
                                        "Hallo Welt, das ist ein kurzer Test der Spracheingabe"});
  const bool speech = spoken && spoken->exit_code == 0;

  if (auto st = program.start({}); !st) {
    std::fprintf(stderr, "the program did not start: %s\n", st.error().c_str());
    return 1;
  }

  std::printf("model: synthetic base shape ending every text at once, %llu bytes; %d dictations of %.1f s (%s)\n",
              static_cast<unsigned long long>(std::filesystem::file_size(models / "ggml-base.bin")), dictations,
              seconds, speech ? "espeak-ng speech" : "silence");
  const Memory before = settled(program.pid());
  std::printf("before the first dictation: resident %.1f MB\n", before.rss);
  std::vector<Memory> after;
  for (int i = 0; i < dictations; ++i) {
    auto start = program.invoke("start_recording");
    if (!start.ok) {
      std::fprintf(stderr, "start_recording: %s\n", start.error.c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    if (speech) (void)voxtrell::process::run({"paplay", "--device=feed_a", wav.string()});
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
    const auto t1 = Clock::now();
    auto stop = program.invoke("stop_recording");
    const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    if (!stop.ok && stop.error != "Kein Text zum Einfügen") {
      std::fprintf(stderr, "stop_recording: %s\n%s\n", stop.error.c_str(), program.log().c_str());
      return 1;
    }
    after.push_back(settled(program.pid()));
    std::printf("after dictation %d: resident %.1f MB, peak %.1f MB (stop_recording %.0f ms)\n", i + 1,
                after.back().rss, after.back().peak, stop_ms);
  }
  const Memory& first = after.front();
  const Memory& last = after.back();
  std::printf("before %.1f MB, after the first %.1f MB, after dictation %d %.1f MB, peak %.1f MB\n", before.rss,
              first.rss, dictations, last.rss, last.peak);
  std::printf("growth from the first to the last dictation (last line):\n");
  std::printf("growth %.1f MB\n", last.rss - first.rss);
  return 0;
}
