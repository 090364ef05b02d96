#include "audio/capture.hpp"

#include <memory>
#include <mutex>

#include "audio/conditioning.hpp"
#include "audio/devices.hpp"
#include "common/log.hpp"

namespace voxtrell {
namespace {

template <class T>
class Slot {
 public:
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> take() {
    std::lock_guard lock(mutex_);
    return std::move(value_);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

Slot<SampleBuffer> AUDIO_BUFFER;
Slot<LevelCell> AUDIO_LEVEL;

// Held through a whole start or stop. Without it a stop that came while a start was still
// opening the device found nothing to stop, and the start then left the microphone running.
std::mutex capture_turn;

// The playing stream as AppState keeps it; destroying it stops the capture.
class PlayingCapture final : public CaptureStream {
 public:
  explicit PlayingCapture(std::unique_ptr<InputStream> stream) : stream_(std::move(stream)) {}

 private:
  std::unique_ptr<InputStream> stream_;
};

DataCallback data_callback_for(SampleFormat format, InputCallbackState cb) {
  // 16-bit samples where that is the device's format, 32-bit floats for every other format
  switch (format) {
    case SampleFormat::I16:
      return I16DataCallback([cb](std::span<const std::int16_t> s) { input_data_callback(cb, s); });
    case SampleFormat::U16:
      return U16DataCallback([cb](std::span<const std::uint16_t> s) { input_data_callback(cb, s); });
    default: return F32DataCallback([cb](std::span<const float> s) { input_data_callback(cb, s); });
  }
}

}  // namespace

void stream_error_callback(const std::string& message) {
  log::get(log::kAudio)->error("Audio-Stream Fehler: {}", message);
}

Status start_capture(AppState& state, AudioHost& host) {
  std::lock_guard turn(capture_turn);
  auto logger = log::get(log::kAudio);
  if (state.is_capture_running()) return make_error("Aufnahme läuft bereits");

  std::string setting;
  {
    std::lock_guard lock(state.settings_mutex);
    setting = state.settings.audio_device;
  }
  auto device = choose_input_device(host, setting);
  if (!device) return std::move(device).take_error();

  auto config = (*device)->default_input_config();
  if (!config) return make_error("Keine unterstützte Konfiguration: " + config.error());
  logger->info("Native Konfiguration: {}Hz, {} Kanäle, Format: {}", config->sample_rate, config->channels,
               sample_format_name(config->sample_format));

  auto buffer = std::make_shared<SampleBuffer>();
  auto level = std::make_shared<LevelCell>();
  InputCallbackState cb{level, buffer, config->channels, static_cast<double>(config->sample_rate) / 16000.0,
                        config->sample_rate};

  auto stream = (*device)->build_input_stream(config->channels, config->sample_rate,
                                              data_callback_for(config->sample_format, cb), stream_error_callback);
  if (!stream) return std::move(stream).take_error();
  if (auto st = (*stream)->play(); !st) {
    stream->reset();
    return st;
  }

  {
    std::lock_guard lock(state.capture_running_mutex);
    state.capture_running = true;
  }
  {
    std::lock_guard lock(state.input_stream_mutex);
    state.input_stream.reset();
    state.input_stream = std::make_unique<PlayingCapture>(std::move(*stream));
  }
  AUDIO_BUFFER.store(std::move(buffer));
  AUDIO_LEVEL.store(std::move(level));
  logger->info("Audio-Aufnahme gestartet (16kHz, Mono, f32)");
  return ok_status();
}

Status start_capture(AppState& state) {
  auto host = default_audio_host();
  return start_capture(state, *host);
}

Result<std::vector<float>> stop_capture(AppState& state) {
  std::lock_guard turn(capture_turn);
  {
    // waits for the capture thread: no block is appended after this
    std::lock_guard lock(state.input_stream_mutex);
    state.input_stream.reset();
  }
  {
    std::lock_guard lock(state.capture_running_mutex);
    state.capture_running = false;
  }
  std::vector<float> samples;
  if (auto buffer = AUDIO_BUFFER.take()) samples = buffer->take();
  AUDIO_LEVEL.take();

  const float duration = static_cast<float>(samples.size()) / 16000.0f;
  log::get(log::kAudio)->info("Audio-Aufnahme gestoppt. {} Samples ({:.1f}s)", samples.size(), duration);
  if (samples.empty()) return make_error("Keine Audio-Daten aufgenommen");
  return samples;
}

float current_level() {
  auto cell = AUDIO_LEVEL.get();
  return cell ? cell->load() : 0.0f;
}

}  // namespace voxtrell
