// The tray's microphone image and the level colours.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "dictation/recording.hpp"
#include "tray/tray_image.hpp"

namespace voxtrell {
namespace {

// Reads the four RGBA bytes at (row * 32 + col) * 4, so it assumes 32-pixel rows; for example, row
// 10, column 16 starts at byte 1344.
std::array<std::uint8_t, 4> pixel(const RgbaImage& img, int row, int col) {
  const std::size_t at = (static_cast<std::size_t>(row) * 32 + static_cast<std::size_t>(col)) * 4;
  return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

TEST(MicIcon, PaintedPixelsRowByRow) {
  const Rgb a{1, 2, 3};
  const Rgb b{4, 5, 6};
  const auto img = draw_mic_icon(a, b);
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  ASSERT_EQ(img.rgba.size(), 4096u);

  struct Span {
    int from, to;
    char colour;  // 'A' capsule, 'B' holder, stem and base
  };
  // Spans include both ends. Rows not listed get an empty vector from operator[] when the loop
  // below reads them, so every pixel in those rows must be fully transparent.
  std::map<int, std::vector<Span>> rows = {
      {4, {{15, 17, 'A'}}},
      {5, {{13, 19, 'A'}}},
      {6, {{12, 20, 'A'}}},
      {7, {{12, 20, 'A'}}},
      {14, {{12, 20, 'A'}}},
      {15, {{12, 20, 'A'}}},
      {16, {{8, 10, 'B'}, {13, 19, 'A'}, {22, 24, 'B'}}},
      {17, {{9, 11, 'B'}, {15, 17, 'A'}, {21, 23, 'B'}}},
      {18, {{10, 12, 'B'}, {20, 22, 'B'}}},
      {19, {{11, 21, 'B'}}},
      {20, {{12, 20, 'B'}}},
      {26, {{11, 21, 'B'}}},
      {27, {{11, 21, 'B'}}},
  };
  // Rows 8 to 13 are the widest part of the capsule, and rows 21 to 25 are the three-pixel stem.
  for (int r = 8; r <= 13; ++r) rows[r] = {{11, 21, 'A'}};
  for (int r = 21; r <= 25; ++r) rows[r] = {{15, 17, 'B'}};

  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      std::array<std::uint8_t, 4> want{0, 0, 0, 0};
      // No two spans in a row overlap, so at most one span sets the pixel; any pixel outside all
      // spans stays transparent zero.
      for (const auto& s : rows[r])
        if (c >= s.from && c <= s.to) {
          const Rgb& col = s.colour == 'A' ? a : b;
          want = {col.r, col.g, col.b, 255};
        }
      EXPECT_EQ(pixel(img, r, c), want) << "row " << r << " column " << c;
    }
  }
}

TEST(MicIcon, IdleImage) {
  const auto img = idle_tray_icon();
  // (10,16) lies in the capsule and (27,11) in the base. (18,16) sits between the holder's arms in
  // row 18, which has spans only at 10–12 and 20–22.
  EXPECT_EQ(pixel(img, 10, 16), (std::array<std::uint8_t, 4>{220, 220, 220, 255}));
  EXPECT_EQ(pixel(img, 27, 11), (std::array<std::uint8_t, 4>{160, 160, 160, 255}));
  EXPECT_EQ(pixel(img, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(img, 18, 16), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(LevelImage, GradientColours) {
  struct Case {
    float level;
    Rgb colour;
  };
  // Out-of-range inputs clamp: negative levels take the lowest stop, levels above 1 take the top
  // stop, and NaN takes the top stop rather than the lowest.
  const Case cases[] = {
      {0.0f, {10, 132, 255}},  {0.1f, {5, 166, 255}},   {0.2f, {0, 200, 255}},  // a stop belongs to the lower segment
      {0.5f, {124, 222, 40}},  // 32-bit arithmetic and truncation: 124, not 125
      {0.7f, {227, 180, 0}},   {1.0f, {255, 64, 64}},   {1.5f, {255, 64, 64}},
      {-0.5f, {10, 132, 255}}, {std::numeric_limits<float>::quiet_NaN(), {255, 64, 64}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_colour(c.level), c.colour) << c.level;
    const auto img = tray_icon_for_level(c.level);
    EXPECT_EQ(pixel(img, 10, 16), (std::array<std::uint8_t, 4>{c.colour.r, c.colour.g, c.colour.b, 255})) << c.level;
    // In a level image the holder, stem and base are a fixed grey of 200, brighter than the idle
    // image's 160.
    EXPECT_EQ(pixel(img, 27, 11), (std::array<std::uint8_t, 4>{200, 200, 200, 255})) << c.level;
  }
}

TEST(LevelBucket, TenthsRoundedHalfAway) {
  struct Case {
    float level;
    int bucket;
  };
  // A bucket is the level in tenths, rounded half away from zero and clamped to 0..10. For
  // example, 0.05 gives 1, 0.15 gives 2, 1.7 gives 10, and both negative input and NaN give 0.
  const Case cases[] = {
      {0.0f, 0}, {0.04f, 0}, {0.05f, 1}, {0.14f, 1}, {0.15f, 2}, {0.94f, 9}, {1.0f, 10}, {1.7f, 10}, {-0.3f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(level_bucket(c.level), c.bucket) << c.level;
}

}  // namespace
}  // namespace voxtrell
