/*
 * Conditions each captured block and stores it. Integer samples are scaled to floats and the
 * block's level is stored; multichannel blocks are then averaged to mono, resampled linearly to
 * kSampleRate and appended to a SampleBuffer. The buffer grows in separately allocated pieces
 * under its mutex and joins them into one vector only on copy or take.
 */
#include "audio/conditioning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace voxtrell {

namespace {

// Aligned to its own size, so that a piece can occupy exactly one huge page; a failed allocation
// throws std::bad_alloc.
float* allocate_piece() {
  void* p = std::aligned_alloc(SampleBuffer::kPieceBytes, SampleBuffer::kPieceBytes);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // one page fault per piece instead of one per 4 KiB; a hint only
  ::madvise(p, SampleBuffer::kPieceBytes, MADV_HUGEPAGE);
#endif
  return static_cast<float*>(p);
}

}  // namespace

void SampleBuffer::Free::operator()(float* p) const { std::free(p); }

void SampleBuffer::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  while (!samples.empty()) {
    // at is the write offset in the last piece. A piece is added only when all pieces are full,
    // which covers the first append too (size_ 0, no pieces).
    const std::size_t at = size_ % kPieceSamples;
    if (size_ == pieces_.size() * kPieceSamples) pieces_.emplace_back(allocate_piece());
    const std::size_t n = std::min(samples.size(), kPieceSamples - at);
    std::memcpy(pieces_.back().get() + at, samples.data(), n * sizeof(float));
    size_ += n;
    samples = samples.subspan(n);
  }
}

std::size_t SampleBuffer::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::vector<float> SampleBuffer::copy() const {
  std::lock_guard lock(mutex_);
  std::vector<float> out(size_);
  // Every piece but the last is full: size_ 600000 copies 524288 samples, then 75712.
  for (std::size_t i = 0, done = 0; done < size_; ++i) {
    const std::size_t n = std::min(kPieceSamples, size_ - done);
    std::memcpy(out.data() + done, pieces_[i].get(), n * sizeof(float));
    done += n;
  }
  return out;
}

std::vector<float> SampleBuffer::take() {
  std::vector<float> out = copy();
  std::lock_guard lock(mutex_);
  pieces_.clear();
  size_ = 0;
  return out;
}

std::vector<float> convert_samples(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  // For example, -32768 maps to -1.0 and 32767 to about 0.99997.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

std::vector<float> convert_samples(std::span<const std::uint16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f) - 1.0f;
  return out;
}

std::vector<float> convert_samples(std::span<const float> samples) {
  return std::vector<float>(samples.begin(), samples.end());
}

std::optional<float> block_level(std::span<const float> samples) {
  if (samples.empty()) return std::nullopt;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
  // For example, an RMS of 0.01 gives 0.3, and any RMS from 1/30 upward reads as 1.
  const float level = rms * 30.0f;
  // NaN fails the comparison and is capped too
  return level < 1.0f ? level : 1.0f;
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels) {
  // Zero or one channel returns a plain copy, which also keeps the divisor from being zero.
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  const float divisor = static_cast<float>(channels);
  const std::size_t full = samples.size() / channels;
  // For example, 5 samples at 2 channels give 3 outputs, the last being s[4] / 2.
  const std::size_t rest = samples.size() % channels;
  std::vector<float> out(full + (rest ? 1 : 0));
  const float* s = samples.data();
  if (channels == 2) {
    for (std::size_t f = 0; f < full; ++f) out[f] = (s[2 * f] + s[2 * f + 1]) / divisor;
  } else {
    for (std::size_t f = 0; f < full; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += s[f * channels + c];
      out[f] = sum / divisor;
    }
  }
  if (rest) {
    // the short last frame is divided by the full channel count too
    float sum = 0.0f;
    for (std::size_t i = full * channels; i < samples.size(); ++i) sum += s[i];
    out[full] = sum / divisor;
  }
  return out;
}

std::size_t resampled_length(std::size_t mono_count, double ratio) {
  const double len = static_cast<double>(mono_count) / ratio;
  if (!(len >= 0.0)) return 0;  // negative or NaN
  // At 2^64 and above the result is clamped rather than converted. For example, 480 mono samples
  // at ratio 3.0 give 160.
  if (len >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(len);
}

std::vector<float> resample_linear(std::span<const float> samples, double ratio, std::size_t out_len) {
  std::vector<float> out(out_len);
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < out_len; ++i) {
    // For example, at ratio 2.75, i = 1 gives idx 2 and frac 0.75, so the output is s[2] + 0.75 *
    // (s[3] - s[2]).
    const double pos = static_cast<double>(i) * ratio;
    const std::size_t idx = static_cast<std::size_t>(pos);
    const float frac = static_cast<float>(pos - static_cast<double>(idx));
    const float s0 = idx < n ? samples[idx] : 0.0f;
    // Past the input's end, s1 repeats s0 and s0 is 0, so no read leaves the span.
    const float s1 = idx + 1 < n ? samples[idx + 1] : s0;
    out[i] = (s1 - s0) * frac + s0;
  }
  return out;
}

void InputCallbackState::process_input_block(std::vector<float> samples) const {
  // Mixdown comes first because ratio and resampled_length count mono frames; at kSampleRate the
  // block is appended without resampling.
  if (channels > 1) samples = downmix_to_mono(samples, channels);
  if (sample_rate != kSampleRate) samples = resample_linear(samples, ratio, resampled_length(samples.size(), ratio));
  buffer->append(samples);
}

namespace {

void store_level_and_process(const InputCallbackState& state, std::vector<float> samples) {
  // The level is measured on the converted block before mixdown, over all channels. An empty block
  // leaves the previous level in place.
  if (auto level = block_level(samples)) state.level->store(*level);
  state.process_input_block(std::move(samples));
}

}  // namespace

void input_data_callback(const InputCallbackState& state, std::span<const std::int16_t> samples) {
  store_level_and_process(state, convert_samples(samples));
}

void input_data_callback(const InputCallbackState& state, std::span<const std::uint16_t> samples) {
  store_level_and_process(state, convert_samples(samples));
}

void input_data_callback(const InputCallbackState& state, std::span<const float> samples) {
  store_level_and_process(state, convert_samples(samples));
}

}  // namespace voxtrell
