// Conversion, level, mixdown and resampling of capture blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/conditioning.hpp"
#include "platform/linux/pulse_audio_host.hpp"

namespace voxtrell {
namespace {

// The signed samples are divided by 32768, so -32768 maps to exactly -1 and 32767 stays just under
// 1. The unsigned samples are first shifted down by 32768, so 0 becomes -1, 32768 becomes 0, and
// 16384 gives (16384 - 32768) / 32768 = -0.5. The expected lists match across both types.
TEST(SampleConversion, SignedUnsignedAndFloat) {
  const std::vector<std::int16_t> s = {-32768, -16384, 0, 1, 32767};
  EXPECT_EQ(convert_samples(std::span<const std::int16_t>(s)),
            (std::vector<float>{-1.0f, -0.5f, 0.0f, 1.0f / 32768, 32767.0f / 32768}));
  const std::vector<std::uint16_t> u = {0, 16384, 32768, 32769, 65535};
  EXPECT_EQ(convert_samples(std::span<const std::uint16_t>(u)),
            (std::vector<float>{-1.0f, -0.5f, 0.0f, 1.0f / 32768, 32767.0f / 32768}));
  const std::vector<float> f = {-1.5f, 0.25f, 2.0f};
  // Float input is returned as given, so values outside [-1, 1] survive the conversion.
  EXPECT_EQ(convert_samples(std::span<const float>(f)), f);  // unchanged, not clipped
}

// The level is the root mean square over every sample in the block, times 30, and is capped at 1.
// For example, an amplitude of 1/30 gives exactly 1, and 0.5 gives 15, which is capped to 1. A
// block holding a NaN is expected to report 1. An empty block gives no value at all instead of 0.
TEST(BlockLevel, RmsTimesThirtyCappedAtOne) {
  struct Case {
    std::vector<float> block;
    float level;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{0, 0, 0, 0}, 0.0f},
      {{0.01f, -0.01f, 0.01f, -0.01f}, std::sqrt(0.01f * 0.01f) * 30},
      // every sample counts, silent channel included: rms = sqrt(0.02^2 / 2)
      {{0.02f, 0.0f, 0.02f, 0.0f}, std::sqrt(0.02f * 0.02f * 2 / 4) * 30},
      {{1.0f / 30, -1.0f / 30}, 1.0f},
      {{0.5f}, 1.0f},
      {{0.0f, nan}, 1.0f},
  };
  for (const auto& c : cases) {
    auto l = block_level(c.block);
    ASSERT_TRUE(l.has_value());
    // The block size is streamed as a label so that a failure shows which case it came from.
    EXPECT_FLOAT_EQ(*l, c.level) << c.block.size();
  }
  EXPECT_FALSE(block_level({}).has_value());
}

// Each frame of interleaved samples is averaged over the channel count. A short last frame is
// still divided by the full channel count. For example, the lone 5 over 2 channels gives 2.5, and
// the lone 9 over 3 channels gives 3.
TEST(Downmix, FramesAndShortLastFrame) {
  struct Case {
    std::vector<float> in;
    std::size_t channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{1, 3, 5, 7}, 2, {2, 6}},
      {{1, 2, 3, 4, 5}, 2, {1.5f, 3.5f, 2.5f}},  // the leftover sample divided by 2
      {{3, 3, 3, 6, 6, 6, 9}, 3, {3, 6, 3}},    // three channels, short last frame
      {{1, 2, 3}, 1, {1, 2, 3}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.out) << c.in.size() << "/" << c.channels;
}

// The expected counts equal n / ratio rounded down. For example, 220 / 1.378125 = 159.6 gives 159,
// and 448 / 2.75625 = 162.5 gives 162, while 441 at 44.1 kHz divides to exactly 160. A negative or
// NaN ratio gives 0, and a zero ratio gives the largest size_t.
TEST(Resampling, OutputLengthPerBlock) {
  struct Case {
    std::size_t n;
    double ratio;
    std::size_t out;
  };
  const Case cases[] = {
      {480, 48000 / 16000.0, 160}, {80, 8000 / 16000.0, 160}, {220, 22050 / 16000.0, 159},
      {448, 44100 / 16000.0, 162}, {0, 3.0, 0},                {441, 44100 / 16000.0, 160},
  };
  for (const auto& c : cases) EXPECT_EQ(resampled_length(c.n, c.ratio), c.out) << c.n << " @ " << c.ratio;
  EXPECT_EQ(resampled_length(10, -1.0), 0u);
  EXPECT_EQ(resampled_length(10, std::nan("")), 0u);
  EXPECT_EQ(resampled_length(10, 0.0), std::numeric_limits<std::size_t>::max());
}

TEST(Resampling, LinearInterpolationWithinTheBlock) {
  std::vector<float> ramp(480);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  // ratio 3: every third sample, no fraction
  auto down = resample_linear(ramp, 3.0, 160);
  ASSERT_EQ(down.size(), 160u);
  for (std::size_t i = 0; i < down.size(); ++i) EXPECT_EQ(down[i], static_cast<float>(3 * i));

  // ratio 0.5: midpoints interpolated, the last output (position 79.5) repeats the last sample
  std::vector<float> block(80);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 2 ? 1 : -1);
  // At ratio 0.5, position 0.5 lies halfway between -1 and 1 and so gives 0. Position 79.5 has no
  // sample after it and takes the last sample.
  auto up = resample_linear(block, 0.5, 160);
  ASSERT_EQ(up.size(), 160u);
  EXPECT_EQ(up[0], -1.0f);
  EXPECT_EQ(up[1], 0.0f);
  EXPECT_EQ(up[2], 1.0f);
  EXPECT_EQ(up[159], block.back());

  // positions past the end give 0
  EXPECT_EQ(resample_linear(std::vector<float>{0.5f}, 2.0, 2), (std::vector<float>{0.5f, 0.0f}));
}

// Holds the level cell and the buffer that the callback state writes into, so a test can read them
// after the call. The ratio is the device rate over 16000, for example 48000 gives 3.
struct Recording {
  std::shared_ptr<LevelCell> level = std::make_shared<LevelCell>();
  std::shared_ptr<SampleBuffer> buffer = std::make_shared<SampleBuffer>();
  InputCallbackState state(std::size_t channels, std::uint32_t rate) const {
    return {level, buffer, channels, rate / 16000.0, rate};
  }
};

TEST(ProcessInputBlock, DeviceFormats) {
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
    std::size_t frames;
    std::size_t out;
  };
  const Case cases[] = {
      {48000, 2, 480, 160}, {16000, 1, 160, 160}, {8000, 1, 80, 160},
      {22050, 1, 220, 159}, {44100, 1, 448, 162}, {48000, 3, 480, 160},
  };
  for (const auto& c : cases) {
    Recording rec;
    std::vector<float> block(c.frames * c.channels);
    // Every sample of a frame gets the frame's index divided by 1000. The downmix average
    // therefore equals that value, and the output shows directly which frame it was taken from.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i / c.channels) / 1000.0f;
    rec.state(c.channels, c.rate).process_input_block(block);
    const auto out = rec.buffer->copy();
    ASSERT_EQ(out.size(), c.out) << c.rate << " Hz " << c.channels << " ch";
    if (c.rate == 48000) {
      // frame positions 0, 3, 6, ... 477
      for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], static_cast<float>(3 * i) / 1000.0f);
    }
    // At 16 kHz mono the ratio is 1 and nothing is averaged, so the output must equal the input
    // exactly.
    if (c.rate == 16000) EXPECT_EQ(out, block);
    // Upsampling by 2 puts the last output past the final sample, where it repeats that sample.
    if (c.rate == 8000) EXPECT_EQ(out.back(), block.back());
  }
}

TEST(ProcessInputBlock, BlocksAreResampledEachOnItsOwn) {
  Recording rec;
  const auto st = rec.state(1, 44100);
  std::vector<float> block(448);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  st.process_input_block(block);
  st.process_input_block(block);
  const auto out = rec.buffer->copy();
  // Each 448-sample block at ratio 2.75625 yields floor(162.5) = 162 outputs. The half-sample
  // remainder is dropped rather than carried into the next block.
  ASSERT_EQ(out.size(), 324u);  // 2 x 162: the fraction is lost in each block
  EXPECT_EQ(out[162], 0.0f);     // the second block starts again at its own first sample
  EXPECT_EQ(out[0], out[162]);
}

// A stereo block of 960 samples is 480 frames, and at 48 kHz it becomes 160 outputs. Full-scale
// -32768 converts to -1, whose level of 30 is capped to 1.
TEST(InputDataCallback, ConvertsMeasuresAndAppends) {
  Recording rec;
  const auto st = rec.state(2, 48000);
  // 16-bit signed stereo, 480 frames of full-scale negative samples
  input_data_callback(st, std::span<const std::int16_t>(std::vector<std::int16_t>(960, -32768)));
  EXPECT_EQ(rec.level->load(), 1.0f);
  auto out = rec.buffer->copy();
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out.front(), -1.0f);

  // 16-bit unsigned silence (32768) gives level 0 and zeros
  input_data_callback(st, std::span<const std::uint16_t>(std::vector<std::uint16_t>(960, 32768)));
  EXPECT_EQ(rec.level->load(), 0.0f);
  out = rec.buffer->copy();
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(out.back(), 0.0f);

  // an empty block changes neither the level nor the buffer
  input_data_callback(st, std::span<const float>(std::vector<float>{0.5f, 0.5f}));
  const float level = rec.level->load();
  EXPECT_EQ(level, 1.0f);
  input_data_callback(st, std::span<const float>());
  EXPECT_EQ(rec.level->load(), level);
  EXPECT_EQ(rec.buffer->copy().size(), 320u);
}

TEST(SampleBufferPieces, AppendAcrossPiecesAndTakeInOrder) {
  SampleBuffer buf;
  // The total spans two full pieces plus a remainder. The 1000-sample appends do not line up with
  // the piece size, so some appends cross a piece boundary. Each sample holds its own index, which
  // makes any reordering visible.
  const std::size_t total = SampleBuffer::kPieceSamples * 2 + 12345;
  std::vector<float> block(1000);
  std::size_t next = 0;
  while (next < total) {
    const std::size_t n = std::min(block.size(), total - next);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
    buf.append(std::span<const float>(block.data(), n));
    next += n;
  }
  EXPECT_EQ(buf.size(), total);
  const auto copied = buf.copy();
  // The copy is taken first and must leave the contents in place, so take still returns everything
  // and then leaves the buffer empty.
  const auto taken = buf.take();
  EXPECT_EQ(copied, taken);
  ASSERT_EQ(taken.size(), total);
  // The 997 step is not a multiple of the 1000-sample appends, so the spot checks land at varying
  // offsets within the appends.
  for (std::size_t i = 0; i < total; i += 997) ASSERT_EQ(taken[i], static_cast<float>(i)) << i;
  EXPECT_EQ(taken.back(), static_cast<float>(total - 1));
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_TRUE(buf.take().empty());
}

// The sound server's chunks are regrouped into blocks that resample without a lost fraction.
TEST(CaptureBlocks, WholeSixteenKilohertzSamplesPerBlock) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
  };
  const Case cases[] = {{48000, 480}, {44100, 441}, {22050, 441}, {11025, 441}, {32000, 320}, {16000, 160},
                        {8000, 80},   {96000, 960}, {88200, 882}, {44101, 441}};  // 44101: 10 ms
  for (const auto& c : cases) {
    // These frame counts divide into whole 16 kHz samples. For example, 441 frames at 22050 Hz is
    // 441 / 1.378125 = 320 exactly, and 320 * 1.378125 gives back 441. With 44101 Hz the 441
    // frames do not divide evenly, so the check is skipped for it.
    EXPECT_EQ(capture_block_frames(c.rate), c.frames) << c.rate;
    const double ratio = c.rate / 16000.0;
    if (c.rate != 44101) EXPECT_EQ(resampled_length(c.frames, ratio) * ratio, static_cast<double>(c.frames)) << c.rate;
  }
}

}  // namespace
}  // namespace voxtrell
