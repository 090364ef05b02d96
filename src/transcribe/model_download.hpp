#pragma once
// Download of a speech model file: streamed to "ggml-<name>.tmp", renamed when complete, with
// start, progress and completion events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/task_runtime.hpp"

namespace voxtrell {

// Sends one event to every window (the application handle's emit_all).
using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

struct DownloadOptions {
  // a transfer that receives nothing for this long is abandoned
  std::chrono::seconds stall_timeout{30};
  // the finished file becomes the model only when it is a whole, loadable model file; tests of
  // the transfer alone, whose bodies are no models, switch this off
  bool check_model = true;
};

// Whole percent of received/total, cut toward zero (total must not be 0).
std::uint32_t download_percent(std::uint64_t received, std::uint64_t total);
// the model file path with the extension "tmp"
std::filesystem::path temporary_model_path(const std::filesystem::path& model_path);

// Fetches the model file of `name` from `url` unless it is already present. The transfer and
// its file work run on the runtime's blocking pool; this waits for them.
Status download_model_from(TaskRuntime& runtime, const EventSink& emit, std::string_view name,
                           std::uint64_t size_mb, const std::string& url, const DownloadOptions& options = {});

// Removes the temporary files that downloads of catalogue models left when the program ended
// during them (up to the size of the largest model); files of downloads running now, model files
// and every other file stay.
void remove_leftover_downloads();

// The command's body: a catalogue model from its catalogue address.
Status download_model(TaskRuntime& runtime, const EventSink& emit, std::string_view name);

}  // namespace voxtrell
