#pragma once
// The one shared state of the running program, handed to every command and task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

  // the models that running dictations will load or are loading, one entry per dictation
  std::mutex models_in_use_mutex;
  std::vector<std::string> models_in_use;

  AppSettings copy_settings() {
    std::lock_guard lock(settings_mutex);
    return settings;
  }
  bool is_capture_running() const { return capture.is_running(); }

  // A recording needs the chosen model at its stop, a transcription the model it loads.
  bool is_model_in_use(std::string_view name) {
    if (recording_active->load() || is_capture_running()) {
      std::lock_guard lock(settings_mutex);
      if (settings.model == name) return true;
    }
    std::lock_guard lock(models_in_use_mutex);
    for (const auto& m : models_in_use)
      if (m == name) return true;
    return false;
  }
};

// Keeps a model marked as in use while it lives.
class ModelInUse {
 public:
  ModelInUse(AppState& state, std::string name) : state_(state) { mark(std::move(name)); }
  ~ModelInUse() { release(); }
  ModelInUse(const ModelInUse&) = delete;
  ModelInUse& operator=(const ModelInUse&) = delete;

  // the new model is marked before the old one is let go
  void switch_to(std::string name) {
    if (held_ && name == name_) return;
    const bool had = held_;
    std::string old = name_;
    mark(std::move(name));
    if (had) unmark(old);
  }
  void release() {
    if (!held_) return;
    held_ = false;
    unmark(name_);
  }

 private:
  void mark(std::string name) {
    std::lock_guard lock(state_.models_in_use_mutex);
    state_.models_in_use.push_back(name);
    name_ = std::move(name);
    held_ = true;
  }
  void unmark(const std::string& name) {
    std::lock_guard lock(state_.models_in_use_mutex);
    auto& v = state_.models_in_use;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (*it == name) {
        v.erase(it);
        return;
      }
  }

  AppState& state_;
  std::string name_;
  bool held_ = false;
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
