#pragma once
// Start and stop of the microphone capture. The current recording's buffer and level cell live
// in two process-wide slots beside the stream and the flag of AppState.
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "audio/audio_host.hpp"
#include "common/result.hpp"

namespace voxtrell {

// Opens the device chosen by the setting `audio_device` in its default configuration, starts
// it and publishes the new buffer and level cell. Start and stop run one at a time: a stop
// that comes while a start is still opening the device waits for it and then stops it.
Status start_capture(AppState& state, AudioHost& host);
Status start_capture(AppState& state);  // the platform's audio layer

// Stops the capture and hands over the whole recording (16 kHz mono, at least one sample), or
// "Keine Audio-Daten aufgenommen". Stream, flag and slots are cleared either way; safe to call
// when nothing is captured.
Result<std::vector<float>> stop_capture(AppState& state);

// The last block's level of the current recording; 0.0 when none is captured.
float current_level();

// Registered as the stream's error callback: logs the layer's message, nothing else.
void stream_error_callback(const std::string& message);

}  // namespace voxtrell
