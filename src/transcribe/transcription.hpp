#pragma once
// Speech to text with whisper.cpp: the model is loaded for every transcription and freed after it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "settings/settings.hpp"
#include "shell/task_runtime.hpp"

namespace voxtrell {

// Recordings below 30 s at 16 kHz are decoded as one segment.
inline constexpr std::size_t kSingleSegmentSamples = 480'000;

// Half the hardware threads, at least 4, yet never more than there are (0 means the count is
// unknown: 4).
int whisper_thread_count(unsigned hardware_threads);
// Hardware threads this process may run on; 0 when that cannot be found out.
unsigned usable_hardware_threads();
bool single_segment_for(std::size_t sample_count);

// The segments joined without separator (a missing text adds nothing, invalid UTF-8 becomes
// U+FFFD), with Unicode white space removed at both ends.
std::string join_segment_texts(const std::vector<std::optional<std::string>>& segments);
// The longest beginning of at most max_bytes that ends on a character boundary.
std::string_view text_excerpt(std::string_view text, std::size_t max_bytes = 50);
// whisper's description of a non-zero result of the full decode
std::string whisper_decode_error(int code);

// Everything one transcription job owns. The model is opened by its real path: the file system's
// bytes, which need not be UTF-8 (the path's display text would name another file).
struct WhisperJob {
  std::filesystem::path model_path;
  std::string language;
  std::string initial_prompt;
  std::vector<float> samples;
};

// Load, decode, read the segments, free. Errors carry the German texts of the pipeline. A NUL
// inside the language or the prompt cannot reach the recogniser: the job then throws
// std::invalid_argument and so ends without a result.
Result<std::vector<std::optional<std::string>>> run_whisper_segments(const WhisperJob& job);
Result<std::string> run_whisper(const WhisperJob& job);

// The language as the recogniser gets it: one holding a NUL cannot be passed as it is, so each NUL
// becomes U+FFFD, which leaves a language no one speaks, handled like any unknown one.
std::string recogniser_language(std::string_view language);

// The chosen model's file is there: only a look for the file, not the model check. The error is the
// text a dictation without it ends with.
Status check_model_present(const AppSettings& settings);

// The chosen model's file, the dictionary prompt and the job on the runtime's dedicated thread
// (which gets the samples); waits for the job and gives its text or its error text.
Result<std::string> transcribe_audio(TaskRuntime& runtime, std::vector<float> samples, const AppSettings& settings);

}  // namespace voxtrell
