// How late the maximum duration ends a recording of the real program, with its main window
// shown, closed and minimised: the recording's length (its history entry's duration, the
// samples captured) against the maximum. Each recording is begun by the hotkey and left to run
// into the maximum. The model is a synthetic one whose every text ends at once, so the
// transcriptions are short; they give no text, so each dictation ends with "Kein Text zum
// Einfügen" after its history entry.
//   source scripts/testenv/env.sh; testenv_start
//   build/bench/recording/bench_max_duration [runs per window state=3] [maximum in s=10]; testenv_stop
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "real_program.hpp"
#include "synth_whisper_model.hpp"

namespace {

using namespace std::chrono_literals;
namespace test = voxtrell::test;
namespace json = voxtrell::json;

std::vector<double> durations(test::RealProgram& program) {
  std::vector<double> out;
  auto history = json::parse(test::read_file(program.data_dir() / "history.json"));
  const json::Value* entries = history ? history->find("entries") : nullptr;
  if (!entries) return out;
  for (const auto& e : entries->items)
    if (const auto* d = e.find("duration_secs")) out.push_back(std::stod(d->text));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int max_secs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "needs the test desktop (DISPLAY, PULSE_SERVER): see the head of this file\n");
    return 1;
  }
  test::RealProgram program;
  std::filesystem::create_directories(program.data_dir() / "models");
  auto shape = voxtrell::synth::ModelShape{};
  shape.ends_at_once = true;
  if (auto err = voxtrell::synth::write_model(program.data_dir() / "models" / "ggml-base.bin", shape); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  test::RealProgram::Options options;
  options.settings_json = R"({"hotkey": "ctrl+shift+f9", "max_duration_secs": )" + std::to_string(max_secs) + "}";
  if (auto st = program.start(options); !st) {
    std::fprintf(stderr, "the program did not start: %s\n", st.error().c_str());
    return 1;
  }
  if (!program.wait_log("Voxtrell gestartet. Hotkey: ctrl+shift+f9")) {
    std::fprintf(stderr, "no hotkey\n%s\n", program.log().c_str());
    return 1;
  }
  std::printf("maximum %d s, %d recordings per window state; delay = recorded length - maximum\n", max_secs, runs);

  const std::string main = program.main_window();
  struct State {
    const char* name;
    bool (*enter)(test::RealProgram&, const std::string&);
  };
  const State states[] = {
      {"shown", [](test::RealProgram&, const std::string& w) {
         test::run_trimmed({"xdotool", "windowmap", "--sync", w});
         test::run_trimmed({"xdotool", "windowactivate", "--sync", w});
         return test::wait_until([&] { return test::map_state(w) == "IsViewable"; });
       }},
      {"closed", [](test::RealProgram& p, const std::string&) { return p.close_main_window(); }},
      {"minimised", [](test::RealProgram&, const std::string& w) {
         test::run_trimmed({"xdotool", "windowmap", "--sync", w});
         test::run_trimmed({"xdotool", "windowminimize", "--sync", w});
         return test::wait_until([&] { return test::map_state(w) != "IsViewable"; });
       }},
  };
  for (const State& state : states) {
    if (!state.enter(program, main)) {
      std::fprintf(stderr, "the main window cannot be %s\n", state.name);
      return 1;
    }
    // the web view's timers slow down some seconds after its page is hidden
    std::this_thread::sleep_for(5s);
    std::vector<double> delays;
    for (int i = 0; i < runs; ++i) {
      const std::size_t before = durations(program).size();
      test::run_trimmed({"xdotool", "key", "ctrl+shift+F9"});
      if (!test::wait_until([&] { return durations(program).size() > before; }, std::chrono::seconds(max_secs + 60))) {
        std::fprintf(stderr, "no history entry after the maximum (%s)\n%s\n", state.name, program.log().c_str());
        return 1;
      }
      delays.push_back(durations(program).front() - max_secs);
      std::this_thread::sleep_for(3s);  // "done" back to idle
    }
    std::printf("%-9s", state.name);
    for (double d : delays) std::printf(" %+.2f s", d);
    std::printf("   (largest %+.2f s)\n", *std::max_element(delays.begin(), delays.end()));
  }
  return 0;
}
