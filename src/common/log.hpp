#pragma once
// One levelled logger per module target ("voxtrell_lib", "voxtrell_lib::audio", ...), writing to
// standard error. The filter comes from VOXTRELL_LOG in spdlog's syntax
// ("info", "warn,voxtrell_lib::audio=debug"); when it is unset only errors pass.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace voxtrell::log {

inline constexpr std::string_view kCore = "voxtrell_lib";
inline constexpr std::string_view kAudio = "voxtrell_lib::audio";
inline constexpr std::string_view kTranscribe = "voxtrell_lib::transcribe";
inline constexpr std::string_view kOllama = "voxtrell_lib::ollama";
inline constexpr std::string_view kClipboard = "voxtrell_lib::clipboard";
inline constexpr std::string_view kSettings = "voxtrell_lib::settings";

// Reads the filter from the environment; safe to call again (tests do).
void init();
// Applies a filter text as if it had come from the environment.
void set_filter(std::string_view filter);
// The logger of a target, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);
// Sends every record to this sink as well (tests capture lines with it); null removes it.
void set_extra_sink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace voxtrell::log
