#pragma once
// Start and stop of the microphone capture. One capture session holds everything of the current
// recording's capture: the playing stream, the running flag, the buffer and the level cell.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_host.hpp"
#include "audio/conditioning.hpp"
#include "common/result.hpp"

namespace voxtrell {

class CaptureSession;

// Opens the device chosen by the setting `audio_device` (its text here) in its default
// configuration, starts it and publishes the new buffer and level cell. Start and stop run one
// at a time: a stop that comes while a start is still opening the device waits for it and then
// stops it. `on_stream_error`, when given, hears of every stream error after it is logged, on the
// layer's capture thread: it must not wait.
using StreamErrorHook = std::function<void(const std::string& message)>;
Status start_capture(CaptureSession& session, const std::string& audio_device, AudioHost& host,
                     StreamErrorHook on_stream_error = {});
Status start_capture(CaptureSession& session, const std::string& audio_device,
                     StreamErrorHook on_stream_error = {});  // the platform's audio layer

// Stops the capture and hands over the whole recording (16 kHz mono, at least one sample), or
// "Keine Audio-Daten aufgenommen". Stream, flag and slots are cleared either way; safe to call
// when nothing is captured.
Result<std::vector<float>> stop_capture(CaptureSession& session);

// Part of the stream's error callback: logs the layer's message.
void stream_error_callback(const std::string& message);

class CaptureSession {
 public:
  bool is_running() const {
    std::lock_guard lock(running_mutex_);
    return running_;
  }
  bool has_stream() const {
    std::lock_guard lock(stream_mutex_);
    return stream_ != nullptr;
  }
  // The last block's level of the current recording; 0.0 when none is captured.
  float current_level() const;

 private:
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

  friend Status start_capture(CaptureSession&, const std::string&, AudioHost&, StreamErrorHook);
  friend Result<std::vector<float>> stop_capture(CaptureSession&);

  // Held through a whole start or stop. Without it a stop that came while a start was still
  // opening the device found nothing to stop, and the start then left the microphone running.
  std::mutex turn_;

  mutable std::mutex stream_mutex_;
  std::unique_ptr<InputStream> stream_;  // destroying it stops the capture

  mutable std::mutex running_mutex_;
  bool running_ = false;

  Slot<SampleBuffer> buffer_;
  Slot<LevelCell> level_;
};

}  // namespace voxtrell
