// Overhead of transcribe_audio over a bare whisper.cpp run with the same parameters, on a 3 s
// clip and a synthetic model of whisper's "tiny" shape. The runs alternate in one process; the
// last line is the median of the per-round time ratios. It also times the check of the model
// file that runs before every load.
//   bench_transcribe [rounds=11]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "synth_whisper_model.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_check.hpp"
#include "transcribe/transcription.hpp"

namespace {

using voxtrell::bench::median;

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Bare {
  double load_ms, decode_ms, total_ms;
};

// The baseline: whisper.cpp's C interface alone, same parameters as the program uses.
Bare bare_run(const std::string& model, const std::vector<float>& samples, const char* prompt) {
  const auto t0 = Clock::now();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  cp.gpu_device = 0;
  cp.dtw_token_timestamps = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
  whisper_state* st = ctx ? whisper_init_state(ctx) : nullptr;
  if (!st) {
    std::fprintf(stderr, "baseline: model load failed\n");
    std::exit(1);
  }
  const auto t1 = Clock::now();
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 5;
  p.beam_search.patience = 1.0f;
  p.language = "de";
  p.initial_prompt = prompt;
  p.single_segment = samples.size() < 480000;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.suppress_blank = true;
  const unsigned hw = std::max(1u, voxtrell::usable_hardware_threads());
  p.n_threads = hw / 2 >= 5 ? static_cast<int>(hw / 2) : 4;
  if (whisper_full_with_state(ctx, st, p, samples.data(), static_cast<int>(samples.size())) != 0) {
    std::fprintf(stderr, "baseline: decode failed\n");
    std::exit(1);
  }
  std::string text;
  for (int i = 0, n = whisper_full_n_segments_from_state(st); i < n; ++i)
    text += whisper_full_get_segment_text_from_state(st, i);
  const auto t2 = Clock::now();
  whisper_free_state(st);
  whisper_free(ctx);
  const auto t3 = Clock::now();
  return {ms(t1 - t0), ms(t2 - t1), ms(t3 - t0)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  std::string tmpl = (std::filesystem::temp_directory_path() / "voxtrell-bench.XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  voxtrell::log::init();
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const auto model = voxtrell::model_file_path("base");
  if (auto err = voxtrell::synth::write_model(model, voxtrell::synth::tiny_shape()); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::string source;
  const auto samples = voxtrell::bench::clip(dir, source);
  const char* prompt = "Hallo, dies ist eine Sprachaufnahme auf Deutsch.";  // no dictionary file
  voxtrell::TaskRuntime runtime;
  const voxtrell::AppSettings settings;  // model "base", language "de"

  std::printf("clip: %.1f s (%s), model: synthetic tiny shape (4 layers, 384 wide), %llu bytes, threads: %u hw\n",
              samples.size() / 16000.0, source.c_str(),
              static_cast<unsigned long long>(std::filesystem::file_size(model)), voxtrell::usable_hardware_threads());
  // warm-up of every path (page cache, allocator)
  bare_run(model.string(), samples, prompt);
  {
    std::vector<double> check;
    for (int i = 0; i < 21; ++i) {
      const auto t0 = Clock::now();
      if (voxtrell::find_model_file_fault(model)) {
        std::fprintf(stderr, "model check refused the synthetic model\n");
        return 1;
      }
      check.push_back(ms(Clock::now() - t0));
    }
    std::printf("model file check (warm page cache): median %.3f ms, max %.3f ms over %zu runs\n", median(check),
                *std::max_element(check.begin(), check.end()), check.size());
  }
  runtime.run_blocking([&] { return bare_run(model.string(), samples, prompt); }).get();
  if (auto r = voxtrell::transcribe_audio(runtime, samples, settings); !r) {
    std::fprintf(stderr, "transcribe_audio: %s\n", r.error().c_str());
    return 1;
  }

  // Three ways per round, their order rotating: transcribe_audio; the bare run on a thread of the
  // same blocking pool (where the job must run, off the main thread); the bare run on this thread.
  // The last two differ by glibc's per-thread malloc arenas: memory freed on a pool thread goes
  // back to the system and faults in again, the main heap keeps it.
  std::vector<double> load, decode, pool_total, here_total, ours_total, ratio_pool, ratio_here;
  for (int i = 0; i < rounds; ++i) {
    double ours = 0;
    Bare pool{}, here{};
    auto run_ours = [&] {
      const auto t0 = Clock::now();
      auto r = voxtrell::transcribe_audio(runtime, samples, settings);
      ours = ms(Clock::now() - t0);
      if (!r) std::exit(1);
    };
    auto run_pool = [&] { pool = runtime.run_blocking([&] { return bare_run(model.string(), samples, prompt); }).get(); };
    auto run_here = [&] { here = bare_run(model.string(), samples, prompt); };
    const std::function<void()> order[3] = {run_ours, run_pool, run_here};
    for (int k = 0; k < 3; ++k) order[(i + k) % 3]();
    load.push_back(pool.load_ms);
    decode.push_back(pool.decode_ms);
    pool_total.push_back(pool.total_ms);
    here_total.push_back(here.total_ms);
    ours_total.push_back(ours);
    ratio_pool.push_back(ours / pool.total_ms);
    ratio_here.push_back(ours / here.total_ms);
    std::printf("round %d: transcribe_audio %.1f ms | bare on pool %.1f ms (load %.1f, decode %.1f) | "
                "bare on calling thread %.1f ms (load %.1f, decode %.1f)\n",
                i + 1, ours, pool.total_ms, pool.load_ms, pool.decode_ms, here.total_ms, here.load_ms, here.decode_ms);
  }
  std::printf("median over %d rounds: bare on pool: model load %.1f ms, decode %.1f ms, total %.1f ms; "
              "bare on calling thread total %.1f ms; transcribe_audio total %.1f ms\n",
              rounds, median(load), median(decode), median(pool_total), median(here_total), median(ours_total));
  std::printf("median ratio against the bare run on the calling thread: %.4f\n", median(ratio_here));
  std::printf("median ratio against the bare run on the blocking pool (last line):\n");
  std::filesystem::remove_all(dir);
  std::printf("ratio %.4f\n", median(ratio_pool));
  return 0;
}
