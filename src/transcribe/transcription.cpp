/*
 * Turns recorded samples into text with whisper.cpp on the CPU. transcribe_audio checks that the
 * chosen model file exists, builds a WhisperJob from the settings and the dictionary prompt, and
 * runs it on the runtime's dedicated thread. After the job, that thread hands freed heap memory
 * back to the system. run_whisper_segments checks the model file, loads a context and a separate
 * state, decodes with beam search and collects each segment's text; run_whisper joins these texts
 * into one. The library's own log output is routed once into the debug log.
 */
#include "transcribe/transcription.hpp"

#include <sched.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/sample_rate.hpp"
#include "common/utf8.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/dictionary.hpp"
#include "transcribe/model_check.hpp"
#include "transcribe/whisper_params.hpp"

namespace voxtrell {
namespace {

// Appended to both load-failure messages, after the German prefix that names which step failed.
constexpr const char* kNoContext = "Failed to create a new whisper context.";

// whisper.cpp and ggml write their own progress to standard error; keep it in our log, at
// debug level, so the program's output stays ours.
void route_library_log() {
  // call_once installs the callback a single time, however many jobs run and on whichever thread;
  // no user data is passed (nullptr).
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level, const char* text, void*) {
          if (!text) return;
          std::string_view line(text);
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
          if (!line.empty()) log::get(log::kTranscribe)->debug("whisper: {}", line);
        },
        nullptr);
  });
}

// glibc keeps what the recogniser freed (tens of MB below its mmap threshold) for later
// allocations; hand it back, since the next transcription is a whole dictation away.
void release_freed_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Deleters let unique_ptr free the context and the state with whisper's own functions on every
// return path, including the early error returns.
struct ContextFree {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

}  // namespace

int whisper_thread_count(unsigned hardware_threads) {
  // Examples: 16 threads give half 8, so 8; 10 give 5; 8 give half 4, so the minimum 4; 2 give 4,
  // capped to 2; 0 gives 4, because the cap is skipped for 0.
  const int half = static_cast<int>(hardware_threads / 2);
  const int wanted = half >= 5 ? half : 4;
  // ggml's workers wait for each other spinning: one more than the processors stalls them all
  if (hardware_threads > 0 && static_cast<unsigned>(wanted) > hardware_threads)
    return static_cast<int>(hardware_threads);
  return wanted;
}

unsigned usable_hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this process may run on, which can be fewer than are
  // installed; a failed call or an empty mask falls back to hardware_concurrency.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// 479'999 samples decode as one segment; 480'000 and more do not.
bool single_segment_for(std::size_t sample_count) { return sample_count < kSingleSegmentSamples; }

std::string join_segment_texts(const std::vector<std::optional<std::string>>& segments) {
  // Trimming happens after joining, so white space between segments stays and only the ends of the
  // whole text are cut.
  std::string joined;
  for (const auto& s : segments)
    if (s) joined += utf8::to_valid_lossy(*s);
  return std::string(utf8::trim(joined));
}

std::string_view text_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string whisper_decode_error(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

// CPU only: GPU, flash attention and DTW token timestamps are off.
whisper_context_params whisper_context_params_for_cpu() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  return p;
}

whisper_full_params whisper_params_for(const WhisperJob& job, int n_threads) {
  // Beam search with 5 beams; language and prompt are c_str pointers into job, so both must stay
  // alive while these parameters are in use.
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 5;
  p.beam_search.patience = 1.0f;
  p.language = job.language.c_str();
  p.initial_prompt = job.initial_prompt.c_str();
  p.single_segment = single_segment_for(job.samples.size());
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.n_threads = n_threads;
  return p;
}

Result<std::vector<std::optional<std::string>>> run_whisper_segments(const WhisperJob& job) {
  // The recogniser takes NUL-terminated texts; one with an inner NUL cannot be passed, and the
  // job ends without a result.
  if (job.language.find('\0') != std::string::npos || job.initial_prompt.find('\0') != std::string::npos)
    throw std::invalid_argument("language or initial prompt contains a NUL character");
  // Installed before the model is loaded, so loading messages also go to the log.
  route_library_log();

  // whisper.cpp trusts every size in the file; a damaged one must never reach it
  if (auto checked = check_model_for_transcription(job.model_path); !checked) return std::move(checked).take_error();
  // The context is loaded without a state, and the state is made separately. Because state is
  // declared after ctx, it is destroyed first.
  std::unique_ptr<whisper_context, ContextFree> ctx(
      whisper_init_from_file_with_params_no_state(job.model_path.c_str(), whisper_context_params_for_cpu()));
  if (!ctx) return make_error(std::string("Fehler beim Laden des Modells: ") + kNoContext);
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx.get()));
  if (!state) return make_error(std::string("Fehler beim Erstellen des Whisper-State: ") + kNoContext);

  const whisper_full_params params = whisper_params_for(job, whisper_thread_count(usable_hardware_threads()));
  // An empty buffer ends with an error before decoding; the context and state are still freed by
  // their deleters.
  if (job.samples.empty()) return make_error("Transkriptionsfehler: Input sample buffer was empty.");
  const int rc = whisper_full_with_state(ctx.get(), state.get(), params, job.samples.data(),
                                         static_cast<int>(job.samples.size()));
  if (rc != 0) return make_error("Transkriptionsfehler: " + whisper_decode_error(rc));

  std::vector<std::optional<std::string>> segments;
  // A null segment text is kept as nullopt, so the vector has one entry per segment and
  // join_segment_texts adds nothing for it.
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    segments.push_back(text ? std::optional<std::string>(text) : std::nullopt);
  }
  return segments;  // the state goes before the context
}

Result<std::string> run_whisper(const WhisperJob& job) {
  auto segments = run_whisper_segments(job);
  // The error is passed on unchanged.
  if (!segments) return std::move(segments).take_error();
  return join_segment_texts(*segments);
}

std::string recogniser_language(std::string_view language) {
  std::string out;
  // Example: "de\0" becomes five bytes, 'd', 'e' and EF BF BD. A language that passes through here
  // therefore never trips the NUL check in run_whisper_segments.
  for (char c : language) {
    if (c == '\0') out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

Status check_model_present(const AppSettings& settings) {
  if (!files::exists(model_file_path(settings.model)))
    return make_error("Modell '" + settings.model + "' nicht gefunden. Bitte zuerst herunterladen.");
  return ok_status();
}

Result<std::string> transcribe_audio(TaskRuntime& runtime, std::vector<float> samples, const AppSettings& settings) {
  if (auto present = check_model_present(settings); !present) return std::move(present).take_error();
  const auto path = model_file_path(settings.model);
  // Duration only for the log: the sample count divided by kSampleRate.
  const float seconds = static_cast<float>(samples.size()) / static_cast<float>(kSampleRate);
  log::get(log::kTranscribe)->info("Transkribiere {:.1f}s Audio mit Modell '{}'...", seconds, settings.model);

  // The dictionary is read afresh for each transcription. The info line appears only when
  // prompt_terms kept fewer terms than the dictionary holds.
  const auto words = load_dictionary().words;
  if (const auto used = prompt_terms(words).size(); used < words.size())
    log::get(log::kTranscribe)
        ->info("Wörterbuch: {} von {} Begriffen im Initial-Prompt (Begriffe über {} Zeichen und alles über {} Bytes "
               "bleiben draußen)",
               used, words.size(), kMaxPromptWordChars, kMaxPromptTermBytes);
  WhisperJob job{path, recogniser_language(settings.language),
                 build_initial_prompt(words, settings.language), std::move(samples)};
  // diagnostic: what the dictionary made of the prompt
  log::get(log::kTranscribe)->debug("Initial-Prompt: '{}'", job.initial_prompt);
  // Always the same thread: the model's and the decoder's memory is freed where it was taken.
  auto done = runtime.run_dedicated([job = std::move(job)] {
    // The guard's destructor runs release_freed_memory on the dedicated thread after run_whisper,
    // even when it throws.
    struct ReturnFreedMemory {
      ~ReturnFreedMemory() { release_freed_memory(); }
    } after_the_job;
    return run_whisper(job);
  });

  auto result = [&]() -> Result<std::string> {
    try {
      // get rethrows what the job threw, such as std::invalid_argument for a NUL, which becomes
      // "task failed: " plus its text. A future_error means the task ended without a result.
      return done.get();
    } catch (const std::future_error&) {
      return make_error("Thread-Fehler: task was cancelled before it finished");
    } catch (const std::exception& e) {
      return make_error(std::string("Thread-Fehler: task failed: ") + e.what());
    } catch (...) {
      return make_error("Thread-Fehler: task failed");
    }
  }();
  // An error is returned without the completion log line.
  if (!result) return result;
  // Logs at most 50 bytes of the text, cut on a character boundary.
  log::get(log::kTranscribe)->info("Transkription abgeschlossen: '{}...'", text_excerpt(*result));
  return result;
}

}  // namespace voxtrell
