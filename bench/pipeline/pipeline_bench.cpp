// Overhead of the dictation pipeline: from the call of run_dictation (the body of stop_recording)
// to the text in another program's focused field, less the transcription's own time. The steps
// are the real ones except the capture stop, which hands over a 3 s clip; clean-up is off and
// the synthetic model has whisper's "tiny" shape. The paste goes into tests/support's
// paste_target through the GTK clipboard and XTest, so it needs the test desktop:
//   source scripts/testenv/env.sh; testenv_start; build/bench/pipeline/bench_pipeline [rounds=11]; testenv_stop
// The paste's fixed 50 ms wait is included in the totals and reported apart.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "dictation/pipeline.hpp"
#include "paste/paste.hpp"
#include "bench_support.hpp"
#include "child_process.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "synth_whisper_model.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/transcription.hpp"


namespace {

using voxtrell::bench::median;

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr double kPasteWaitMs = 50.0;

// A handle with a real task runtime whose windows, events and tray do nothing.
class BenchApp final : public voxtrell::App {
 public:
  voxtrell::AppState& state() override { return state_; }
  voxtrell::TaskRuntime& runtime() override { return runtime_; }
  void emit_all(std::string_view, const std::string&) override {}
  void emit_to(std::string_view, std::string_view, const std::string&) override {}
  bool has_window(std::string_view) override { return true; }
  bool show_window(std::string_view) override { return true; }
  bool hide_window(std::string_view) override { return true; }
  bool focus_window(std::string_view) override { return true; }
  bool set_window_position(std::string_view, double, double) override { return true; }
  bool set_always_on_top(std::string_view, bool) override { return true; }
  bool is_window_visible(std::string_view) override { return true; }
  void notify(std::string_view) override {}
  std::optional<std::vector<voxtrell::Monitor>> monitors() override { return std::nullopt; }
  bool set_tray_icon(std::string_view, const voxtrell::RgbaImage&) override { return true; }
  void exit(int) override {}

 private:
  voxtrell::AppState state_;
  voxtrell::TaskRuntime runtime_;
};

// The program the text goes into; its lines ("READY", "FOCUS", "CLEARED", "TEXT=...") are
// stamped with the time they were read.
class Target {
 public:
  bool start() {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC)) return false;
    child_ = voxtrell::test::ChildProcess(
        {PASTE_TARGET}, std::nullopt,
        voxtrell::test::ChildIo{.in = "", .out = "", .err = "", .in_fd = in_pipe[0], .out_fd = out_pipe[1]});
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    if (!child_.started()) return false;
    reader_ = std::thread([this] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
        partial.append(buf, static_cast<std::size_t>(n));
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
          std::lock_guard lock(m_);
          lines_.push_back({partial.substr(0, nl), Clock::now()});
          partial.erase(0, nl + 1);
        }
      }
    });
    return true;
  }
  ~Target() {
    if (in_ >= 0) ::close(in_);  // it ends when its input closes
    child_.reap(std::chrono::seconds(5));
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }
  void send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
  // when the line was read, if it was read at or after `since`
  std::optional<Clock::time_point> seen(const std::string& line, Clock::time_point since) {
    std::lock_guard lock(m_);
    for (const auto& [l, at] : lines_)
      if (at >= since && l == line) return at;
    return std::nullopt;
  }
  pid_t pid() const { return child_.pid(); }

 private:
  voxtrell::test::ChildProcess child_;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

// Runs the GTK main loop on this thread until pred holds or the time is up.
template <class P>
bool pump_until(P pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the test desktop (DISPLAY): see the head of this file\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "voxtrell-bench.XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);  // the history entries go there
  voxtrell::log::init();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }

  const auto model = voxtrell::model_file_path("base");
  std::filesystem::create_directories(model.parent_path());
  if (auto err = voxtrell::synth::write_model(model, voxtrell::synth::tiny_shape()); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::string source;
  const auto samples = voxtrell::bench::clip(dir, source);

  Target target;
  if (!target.start() || !pump_until([&] { return target.seen("FOCUS", Clock::time_point{}).has_value(); })) {
    std::fprintf(stderr, "the paste target did not get the focus\n");
    return 1;
  }

  BenchApp app;
  std::atomic<double> transcribe_ms{0};
  std::atomic<bool> empty_text{false};
  voxtrell::DictationSteps steps = voxtrell::real_dictation_steps();
  steps.stop_capture = [&](voxtrell::App&) -> voxtrell::Result<std::vector<float>> { return samples; };
  const auto transcribe = steps.transcribe;
  steps.transcribe = [&, transcribe](voxtrell::App& a, const std::vector<float>& s, const voxtrell::AppSettings& st) {
    const auto t0 = Clock::now();
    auto r = transcribe(a, s, st);
    transcribe_ms = ms(Clock::now() - t0);
    // a model that decodes nothing would leave nothing to paste; the paste is what is measured
    if (r && r->empty()) {
      empty_text = true;
      return voxtrell::Result<std::string>(std::string("Hallo Welt"));
    }
    return r;
  };

  std::printf("clip: %.1f s (%s), model: synthetic tiny shape, clean-up off, paste into paste_target\n",
              samples.size() / 16000.0, source.c_str());
  std::vector<double> to_return, to_field, tx;
  for (int i = -1; i < rounds; ++i) {  // round -1 warms up every path
    target.send("clear");
    const auto cleared_since = Clock::now();
    if (!pump_until([&] { return target.seen("CLEARED", cleared_since).has_value(); })) return 1;

    std::atomic<bool> done{false};
    std::optional<voxtrell::Result<std::string>> result;
    Clock::time_point t0, t_return;
    std::thread worker([&] {
      t0 = Clock::now();
      result = voxtrell::run_dictation(app, steps);
      t_return = Clock::now();
      done = true;
    });
    std::optional<Clock::time_point> arrived;
    const bool finished = pump_until([&] {
      if (!done) return false;
      if (!*result) return true;
      arrived = target.seen("TEXT=" + **result, t0);
      return arrived.has_value();
    });
    worker.join();
    if (!finished || !*result) {
      std::fprintf(stderr, "round %d: %s\n", i + 1, finished ? result->error().c_str() : "the text never arrived");
      return 1;
    }
    if (i < 0) continue;
    tx.push_back(transcribe_ms);
    to_return.push_back(ms(t_return - t0) - transcribe_ms);
    to_field.push_back(ms(*arrived - t0) - transcribe_ms);
    std::printf("round %d: transcription %.1f ms | overhead to the return %.1f ms | overhead to the text in the field %.1f ms\n",
                i + 1, tx.back(), to_return.back(), to_field.back());
  }
  if (empty_text) std::printf("(the model decoded nothing; a fixed text was pasted instead)\n");
  std::printf("median over %d rounds: transcription %.1f ms; overhead to the return %.1f ms; "
              "overhead to the text in the field %.1f ms\n",
              rounds, median(tx), median(to_return), median(to_field));
  std::printf("beyond the paste's fixed %.0f ms wait (last line):\n", kPasteWaitMs);
  std::printf("overhead %.1f ms\n", median(to_field) - kPasteWaitMs);
  std::filesystem::remove_all(dir);
  return 0;
}
