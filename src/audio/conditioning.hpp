#pragma once
// What the capture thread does with each block: conversion to 32-bit floats, the level, the
// mixdown to one channel and the linear resampling to 16 kHz, appended to the recording.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/sample_rate.hpp"

namespace voxtrell {

// The samples of one recording: 16 kHz mono floats. Kept in pieces of 2 MiB (about 33 s),
// so that an append on the capture thread never moves what is already recorded and touches
// fresh memory a huge page at a time where the system offers them; the pieces are joined
// once, when the recording is handed over.
class SampleBuffer {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{2} << 20;
  static constexpr std::size_t kPieceSamples = kPieceBytes / sizeof(float);

  void append(std::span<const float> samples);
  std::size_t size() const;
  std::vector<float> copy() const;
  // Takes the samples out; the buffer is empty afterwards.
  std::vector<float> take();

 private:
  struct Free {
    void operator()(float* p) const;
  };
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<float[], Free>> pieces_;
  std::size_t size_ = 0;
};

// The level of the last block. One writer (the capture thread); no ordering is needed.
class LevelCell {
 public:
  void store(float level) { bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed); }
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint32_t> bits_{std::bit_cast<std::uint32_t>(0.0f)};
};

// s / 32768
std::vector<float> convert_samples(std::span<const std::int16_t> samples);
// u / 32768 - 1
std::vector<float> convert_samples(std::span<const std::uint16_t> samples);
std::vector<float> convert_samples(std::span<const float> samples);

// Root mean square over all samples times 30, capped at 1 (also for NaN); none for an empty
// block.
std::optional<float> block_level(std::span<const float> samples);

// One output per frame of `channels` samples (the last frame may be short): the frame's sum
// divided by `channels`.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels);

// The block's output length at this ratio (input rate / 16000), rounded down.
std::size_t resampled_length(std::size_t mono_count, double ratio);

// out_len samples by linear interpolation at positions i * ratio; each block on its own.
std::vector<float> resample_linear(std::span<const float> samples, double ratio, std::size_t out_len);

// The state of a stream's data callback, fixed when the stream is built.
struct InputCallbackState {
  std::shared_ptr<LevelCell> level;
  std::shared_ptr<SampleBuffer> buffer;
  std::size_t channels = 1;
  double ratio = 1.0;  // sample_rate / 16000
  std::uint32_t sample_rate = kSampleRate;

  // mixdown, resampling and append of one converted block
  void process_input_block(std::vector<float> samples) const;
};

// The data callback, one variant per sample type the stream can be asked for: conversion,
// level, then process_input_block.
void input_data_callback(const InputCallbackState& state, std::span<const std::int16_t> samples);
void input_data_callback(const InputCallbackState& state, std::span<const std::uint16_t> samples);
void input_data_callback(const InputCallbackState& state, std::span<const float> samples);

}  // namespace voxtrell
