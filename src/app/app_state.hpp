#pragma once
// The one shared state of the running program, handed to every command and task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/capture_order.hpp"
#include "settings/settings.hpp"

namespace voxtrell {

// A running capture stream; destroying it stops the capture.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

struct AppState {
  explicit AppState(AppSettings initial = {}) : settings(std::move(initial)) {}

  // a recording is in progress; the level task holds a second reference and runs while it is set
  std::shared_ptr<std::atomic<bool>> recording_active = std::make_shared<std::atomic<bool>>(false);

  // counts the recordings started, so that work left from an earlier one can tell
  std::atomic<std::uint64_t> recordings_started{0};

  std::mutex settings_mutex;
  AppSettings settings;

  // the order of the capture commands as the page sent them
  CaptureOrder capture_order;

  std::mutex input_stream_mutex;
  std::unique_ptr<CaptureStream> input_stream;

  std::mutex capture_running_mutex;
  bool capture_running = false;

  AppSettings copy_settings() {
    std::lock_guard lock(settings_mutex);
    return settings;
  }
  bool is_capture_running() {
    std::lock_guard lock(capture_running_mutex);
    return capture_running;
  }
};

}  // namespace voxtrell
