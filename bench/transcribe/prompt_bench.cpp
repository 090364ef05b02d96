// The initial prompt from a huge dictionary: reading a stored file of 100,000 words and building
// the prompt from it (the work of every dictation before the recogniser starts), and what
// whisper.cpp's tokenizer takes for the bounded prompt against the whole list of the first N
// words (what it was handed before). The tokenizer runs with a synthetic model's vocabulary.
//   bench_prompt [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "synth_whisper_model.hpp"
#include "transcribe/dictionary.hpp"

namespace {

// The names are distinct (Begriff0, Begriff1, …), so no word repeats.
std::vector<std::string> words(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back("Begriff" + std::to_string(i));
  return out;
}

// Lists every word after a fixed lead-in and ends with a fixed closing sentence, with no bound on
// its length.
std::string joined(const std::vector<std::string>& w) {
  std::string s = "Folgende Begriffe können vorkommen: ";
  for (std::size_t i = 0; i < w.size(); ++i) s += (i ? ", " : "") + w[i];
  return s + ". Dies ist eine Sprachaufnahme auf Deutsch.";
}

// A scratch directory for this process, named by its pid and computed on the first call; main
// creates it before any benchmark runs and removes it afterwards.
std::filesystem::path& dir() {
  static std::filesystem::path d =
      std::filesystem::temp_directory_path() / ("voxtrell-prompt-bench-" + std::to_string(::getpid()));
  return d;
}

// The context is built once, on first use: whisper's logging is silenced, a synthetic model of
// default shape is written into the scratch directory, and the run aborts if writing fails.
whisper_context* context() {
  static whisper_context* ctx = [] {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const auto model = dir() / "synth.bin";
    if (!voxtrell::synth::write_model(model, {}).empty()) std::abort();
    return whisper_init_from_file_with_params_no_state(model.c_str(), whisper_context_default_params());
  }();
  return ctx;
}

int tokens_of(const std::string& text) {
  // Room for 2^20 = 1048576 tokens, so even the 30000-word list fits in one call.
  std::vector<whisper_token> t(1 << 20);
  return whisper_tokenize(context(), text.c_str(), t.data(), static_cast<int>(t.size()));
}

void BM_LoadAndBuildFrom100000Words(benchmark::State& state) {
  voxtrell::Dictionary d{words(100000)};
  // The dictionary is stored once before the loop, so each iteration times both the load from file
  // and the prompt building.
  if (!voxtrell::files::write_atomic(voxtrell::dictionary_path(), voxtrell::dictionary_to_pretty_json(d))) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(voxtrell::build_initial_prompt(voxtrell::load_dictionary().words, "de"));
}
BENCHMARK(BM_LoadAndBuildFrom100000Words)->Unit(benchmark::kMillisecond);

void BM_BuildFrom100000Words(benchmark::State& state) {
  const auto w = words(100000);
  for (auto _ : state) benchmark::DoNotOptimize(voxtrell::build_initial_prompt(w, "de"));
}
BENCHMARK(BM_BuildFrom100000Words)->Unit(benchmark::kMicrosecond);

void BM_TokenizeBoundedPrompt(benchmark::State& state) {
  // The bytes counter records the prompt's size, so the bounded prompt for 1000 and 100000 words
  // can be set against the whole lists.
  const auto prompt = voxtrell::build_initial_prompt(words(static_cast<std::size_t>(state.range(0))), "de");
  for (auto _ : state) benchmark::DoNotOptimize(tokens_of(prompt));
  state.counters["bytes"] = static_cast<double>(prompt.size());
}
BENCHMARK(BM_TokenizeBoundedPrompt)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TokenizeWholeList(benchmark::State& state) {
  const auto prompt = joined(words(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tokens_of(prompt));
  state.counters["bytes"] = static_cast<double>(prompt.size());
}
BENCHMARK(BM_TokenizeWholeList)->Arg(100)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::create_directories(dir());
  ::setenv("XDG_DATA_HOME", dir().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removing the directory also deletes the synthetic model and the stored dictionary.
  std::filesystem::remove_all(dir());
  return 0;
}
