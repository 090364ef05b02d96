/*
 * Starts and stops one microphone capture held in a CaptureSession. start_capture picks the input
 * device, opens it in its default configuration with a data callback for its sample format, plays
 * it, and then publishes the stream, the running flag, the buffer and the level cell. stop_capture
 * destroys the stream and takes the recorded samples out. Both hold turn_ for their whole run, so
 * a start and a stop never interleave.
 */
#include "audio/capture.hpp"

#include <memory>
#include <mutex>

#include "audio/conditioning.hpp"
#include "audio/devices.hpp"
#include "common/log.hpp"

namespace voxtrell {
namespace {

// The alternative fixes the sample type the stream delivers: I16 and U16 keep the device's format,
// and every other format is asked for as F32.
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

Status start_capture(CaptureSession& session, const std::string& audio_device, AudioHost& host,
                     StreamErrorHook on_stream_error) {
  std::lock_guard turn(session.turn_);
  auto logger = log::get(log::kAudio);
  if (session.is_running()) return make_error("Aufnahme läuft bereits");

  auto device = choose_input_device(host, audio_device);
  if (!device) return std::move(device).take_error();

  auto config = (*device)->default_input_config();
  if (!config) return make_error("Keine unterstützte Konfiguration: " + config.error());
  logger->info("Native Konfiguration: {}Hz, {} Kanäle, Format: {}", config->sample_rate, config->channels,
               sample_format_name(config->sample_format));

  auto buffer = std::make_shared<SampleBuffer>();
  auto level = std::make_shared<LevelCell>();
  // The ratio is the input rate over kSampleRate, so 48000 Hz gives 3.0. The callback keeps its
  // own references to buffer and level, so blocks delivered before the slots below are stored
  // still land in the same buffer.
  InputCallbackState cb{level, buffer, config->channels, static_cast<double>(config->sample_rate) / kSampleRate,
                        config->sample_rate};

  auto stream = (*device)->build_input_stream(config->channels, config->sample_rate,
                                              data_callback_for(config->sample_format, cb),
                                              [hook = std::move(on_stream_error)](const std::string& message) {
                                                stream_error_callback(message);
                                                if (hook) hook(message);
                                              });
  if (!stream) return std::move(stream).take_error();
  // A failed play destroys the stream just built and leaves the session as it was.
  if (auto st = (*stream)->play(); !st) {
    stream->reset();
    return st;
  }

  {
    std::lock_guard lock(session.running_mutex_);
    session.running_ = true;
  }
  {
    std::lock_guard lock(session.stream_mutex_);
    session.stream_.reset();
    session.stream_ = std::move(*stream);
  }
  session.buffer_.store(std::move(buffer));
  session.level_.store(std::move(level));
  logger->info("Audio-Aufnahme gestartet (16kHz, Mono, f32)");
  return ok_status();
}

Status start_capture(CaptureSession& session, const std::string& audio_device, StreamErrorHook on_stream_error) {
  auto host = default_audio_host();
  return start_capture(session, audio_device, *host, std::move(on_stream_error));
}

Result<std::vector<float>> stop_capture(CaptureSession& session) {
  std::lock_guard turn(session.turn_);
  {
    // waits for the capture thread: no block is appended after this
    std::lock_guard lock(session.stream_mutex_);
    session.stream_.reset();
  }
  {
    std::lock_guard lock(session.running_mutex_);
    session.running_ = false;
  }
  std::vector<float> samples;
  // Taking the slot empties it, so a second stop finds no buffer and returns the error. Clearing
  // the level slot makes current_level report 0.
  if (auto buffer = session.buffer_.take()) samples = buffer->take();
  session.level_.take();

  // For example, 48000 samples give 3.0 s.
  const float duration = static_cast<float>(samples.size()) / static_cast<float>(kSampleRate);
  log::get(log::kAudio)->info("Audio-Aufnahme gestoppt. {} Samples ({:.1f}s)", samples.size(), duration);
  if (samples.empty()) return make_error("Keine Audio-Daten aufgenommen");
  return samples;
}

float CaptureSession::current_level() const {
  auto cell = level_.get();
  return cell ? cell->load() : 0.0f;
}

}  // namespace voxtrell
