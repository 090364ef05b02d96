#include "dictation/recording.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tray/tray_image.hpp"
#include "dictation/windows.hpp"
#include "audio/capture.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "transcribe/transcription.hpp"

namespace voxtrell {

std::uint8_t level_bucket(float level) {
  if (std::isnan(level)) return 0;
  return static_cast<std::uint8_t>(std::round(std::clamp(level, 0.0f, 1.0f) * 10.0f));
}

namespace {

// Nothing records after a failed start, so nothing of it may stay on the screen. A refused start
// beside a running capture leaves that recording, its overlay and its level task alone.
Status fail_start(App& app, Status failed) {
  auto& state = app.state();
  log::get(log::kCore)->warn("Aufnahme konnte nicht gestartet werden: {}", failed.error());
  if (!state.is_capture_running()) {
    state.recording_active->store(false);
    hide_overlay(app);
  }
  notify_unless_main_visible(app, failed.error());
  return failed;
}

// The capture with this number still runs: no stop, cancel or newer capture since.
bool still_recording(App& app, std::uint64_t capture) {
  auto& state = app.state();
  return state.captures_started.load() == capture && state.recording_active->load() && state.is_capture_running();
}

// On a worker, after the capture thread reported the failure.
void microphone_lost(App& app, std::uint64_t capture, const std::string& message) {
  if (!still_recording(app, capture)) return;
  log::get(log::kCore)->warn("{}: {}", kMicrophoneLostText, message);
  app.emit_to(kMainWindow, kMicrophoneLostEvent, json::quote(message));
  notify_unless_main_visible(app, kMicrophoneLostText);
}

}  // namespace

std::chrono::seconds recording_limit(std::uint32_t max_duration_secs) {
  return std::chrono::seconds(std::max<std::uint32_t>(max_duration_secs, 1));
}

Status start_recording(App& app) {
  log::get(log::kCore)->info("Aufnahme gestartet");
  auto& state = app.state();
  state.recording_active->store(true);
  state.recordings_started.fetch_add(1);
  const AppSettings settings = state.copy_settings();
  // without the model the speech would be lost at the stop: refused before anything is shown
  if (auto present = check_model_present(settings); !present) return fail_start(app, std::move(present));
  show_overlay(app);
  // starts run one at a time (in the page's order), so this is the number the capture gets
  const std::uint64_t capture = state.captures_started.load() + 1;
  auto on_stream_error = [&app, capture](const std::string& message) {
    app.runtime().spawn([&app, capture, message] { microphone_lost(app, capture, message); });
  };
  if (auto st = start_capture(state, on_stream_error); !st) return fail_start(app, std::move(st));
  state.captures_started.store(capture);
  // a stop that came in between has already ended the capture: no level task then
  if (!state.is_capture_running()) return ok_status();
  audio_level_loop(app, state.recording_active);
  // Counted here, on a steady clock, from the moment the stream plays: the page's own timers
  // run late while its window is hidden. The page stops, so that the stop takes its one road.
  const auto limit = recording_limit(settings.max_duration_secs);
  app.runtime().after(limit, [&app, capture, secs = limit.count()] {
    if (!still_recording(app, capture)) return;
    log::get(log::kCore)->info("Maximale Aufnahmedauer erreicht ({} s)", secs);
    app.emit_to(kMainWindow, kMaxDurationReachedEvent, "null");
  });
  return ok_status();
}

void cancel_recording(App& app) {
  log::get(log::kCore)->info("Aufnahme abgebrochen");
  auto& state = app.state();
  state.recording_active->store(false);
  (void)stop_capture(state);
  hide_overlay(app);
}

void audio_level_loop(App& app, std::shared_ptr<std::atomic<bool>> recording_active) {
  auto paint_idle = [&app] { app.set_tray_icon(kTrayId, idle_tray_icon()); };
  if (!recording_active->load()) {
    paint_idle();
    return;
  }
  // The flag is tested after each pass, before the next wait; `every` waits 50 ms after a
  // pass ends, so passes are 50 ms plus their own time apart.
  app.runtime().every(kLevelPassDelay, [&app, recording_active, paint_idle, last = std::uint8_t{255}]() mutable {
    const float level = app.state().capture.current_level();
    app.emit_to(kOverlayWindow, kAudioLevelEvent, json::format_f32(level));
    const std::uint8_t bucket = level_bucket(level);
    if (bucket != last) {
      last = bucket;
      app.set_tray_icon(kTrayId, tray_icon_for_level(level));
    }
    if (recording_active->load()) return true;
    paint_idle();
    return false;
  });
}

}  // namespace voxtrell
