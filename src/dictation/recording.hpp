#pragma once
// Starting and abandoning a recording, and the task that shows its level in the overlay and
// the tray.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/app.hpp"
#include "common/result.hpp"

namespace voxtrell {

inline constexpr auto kLevelPassDelay = std::chrono::milliseconds(50);

// The level in tenths, 0 to 10 (halves away from zero); what decides a tray repaint.
std::uint8_t level_bucket(float level);

inline constexpr std::string_view kMicrophoneLostText = "Mikrofon getrennt, Aufnahme beendet";

// The length after which a recording is stopped: the setting, at least one second.
std::chrono::seconds recording_limit(std::uint32_t max_duration_secs);

// Sets `recording_active`, shows the overlay, starts the capture and, when it plays, the level
// task. It is refused at once when the chosen model's file is missing. A failed start is logged,
// clears the flag and hides the overlay again (unless another capture runs), and is told as a
// desktop notification while the main window is not visible.
// While that recording runs, the main page is sent "max-duration-reached" once the limit has
// passed since the stream began to play, and "microphone-lost" when the stream fails (told as a
// desktop notification too while the main window is not visible); either way the page stops it.
Status start_recording(App& app);

// Clears `recording_active`, stops the capture, drops the samples and hides the overlay.
void cancel_recording(App& app);

// While `recording_active` is set: every 50 ms "audio-level" to the overlay and a tray repaint
// when the tenths change; then the idle tray image. Runs on the task runtime on its own.
void audio_level_loop(App& app, std::shared_ptr<std::atomic<bool>> recording_active);

}  // namespace voxtrell
