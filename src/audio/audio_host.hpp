#pragma once
// The audio layer as the capture uses it: the default input device, the input devices with
// their names, a device's default input configuration, and input streams that call back on the
// layer's capture thread and stop when they are destroyed.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace voxtrell {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" ... "F64"
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

// One block of interleaved samples of all channels, on the capture thread. The alternative
// passed to build_input_stream is the sample type the stream delivers.
using I16DataCallback = std::function<void(std::span<const std::int16_t>)>;
using U16DataCallback = std::function<void(std::span<const std::uint16_t>)>;
using F32DataCallback = std::function<void(std::span<const float>)>;
using DataCallback = std::variant<I16DataCallback, U16DataCallback, F32DataCallback>;
// A stream error, with the layer's message; on the capture thread.
using ErrorCallback = std::function<void(const std::string& message)>;

class InputStream {
 public:
  // Stops the capture and waits for the capture thread: no callback runs once this returns.
  virtual ~InputStream() = default;
  // Starts the capture. Returns once the stream delivers, so that sound which begins after the
  // return is recorded from its first sample.
  virtual Status play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  // A stream with this channel count and rate, not yet playing. The layer's default buffer
  // size decides the block length.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                                  DataCallback data, ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // null when the system has no default input device
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
  // in the layer's order
  virtual Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() = 0;
};

// The platform's audio layer (a fresh connection to the sound server).
std::unique_ptr<AudioHost> default_audio_host();

}  // namespace voxtrell
