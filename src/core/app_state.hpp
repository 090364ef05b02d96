#pragma once
// The one shared state of the running program, handed to every command and task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/capture.hpp"
#include "core/capture_order.hpp"
#include "settings/settings.hpp"

namespace voxtrell {

struct AppState {
  explicit AppState(AppSettings initial = {}) : settings(std::move(initial)) {}

  // a recording is in progress; the level task holds a second reference and runs while it is set
  std::shared_ptr<std::atomic<bool>> recording_active = std::make_shared<std::atomic<bool>>(false);

  // counts the recordings started, so that work left from an earlier one can tell
  std::atomic<std::uint64_t> recordings_started{0};
  // counts the captures that began to play; a refused start beside a running one does not count
  std::atomic<std::uint64_t> captures_started{0};

  std::mutex settings_mutex;
  AppSettings settings;

  // the order of the capture commands as the page sent them
  CaptureOrder capture_order;

  // follow_theme's calls: the newest one's answer is the one that stays
  std::atomic<std::uint64_t> theme_requests{0};
  std::mutex theme_mutex;

  // the microphone capture of the current recording
  CaptureSession capture;

  AppSettings copy_settings() {
    std::lock_guard lock(settings_mutex);
    return settings;
  }
  bool is_capture_running() const { return capture.is_running(); }
};

// The capture with the device of the current settings.
inline Status start_capture(AppState& state, AudioHost& host, StreamErrorHook on_stream_error = {}) {
  std::string device;
  {
    std::lock_guard lock(state.settings_mutex);
    device = state.settings.audio_device;
  }
  return start_capture(state.capture, device, host, std::move(on_stream_error));
}
inline Status start_capture(AppState& state, StreamErrorHook on_stream_error = {}) {
  std::string device;
  {
    std::lock_guard lock(state.settings_mutex);
    device = state.settings.audio_device;
  }
  return start_capture(state.capture, device, std::move(on_stream_error));
}
inline Result<std::vector<float>> stop_capture(AppState& state) { return stop_capture(state.capture); }

}  // namespace voxtrell
