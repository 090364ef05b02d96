/*
 * Draws the 32 x 32 microphone pixel by pixel into a zeroed, fully transparent RGBA buffer. It
 * maps an input level to a capsule colour by linear interpolation between ascending gradient
 * stops. tray_icon_for_level combines the two, and idle_tray_icon uses fixed greys.
 */
#include "tray/tray_image.hpp"

#include <algorithm>
#include <cmath>

namespace voxtrell {
namespace {

struct GradientStop {
  float position;
  Rgb colour;
};

// Stops every 0.2 from 0 to 1 in ascending order; the last stop's colour equals kLevelTopColour.
constexpr GradientStop LEVEL_GRADIENT[] = {
    {0.0f, {10, 132, 255}}, {0.2f, {0, 200, 255}}, {0.4f, {50, 224, 80}},
    {0.6f, {200, 220, 0}},  {0.8f, {255, 140, 0}}, {1.0f, {255, 64, 64}},
};

void paint(RgbaImage& img, int row, int col, Rgb c) {
  // Row-major, 4 bytes per pixel, with no bounds check: callers keep row and col within 0 to 31.
  const std::size_t at = (static_cast<std::size_t>(row) * kTrayIconSize + static_cast<std::size_t>(col)) * 4;
  img.rgba[at] = c.r;
  img.rgba[at + 1] = c.g;
  img.rgba[at + 2] = c.b;
  img.rgba[at + 3] = 255;
}

std::uint8_t channel(std::uint8_t lower, std::uint8_t upper, float t) {
  const float v = static_cast<float>(lower) + (static_cast<float>(upper) - static_cast<float>(lower)) * t;
  // Clamped before the cast. Example: lower 0, upper 200, t 0.5 gives 100.
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

RgbaImage draw_mic_icon(Rgb capsule, Rgb holder) {
  RgbaImage img;
  img.width = kTrayIconSize;
  img.height = kTrayIconSize;
  img.rgba.assign(kTrayIconSize * kTrayIconSize * 4, 0);

  // capsule: a rectangle with rounded ends of radius 4.5
  for (int r = 4; r <= 17; ++r) {
    // Distance from the centre row of the nearer rounded end: rows 4 to 7 measure from 8.5, rows
    // 14 to 17 from 12.5, and the middle rows count 0. Row 4 gives dy 4.5.
    const float dy = r <= 7 ? 8.5f - static_cast<float>(r) : r >= 14 ? static_cast<float>(r) - 12.5f : 0.0f;
    for (int c = 11; c <= 21; ++c) {
      // Columns 15 to 17 form the capsule's straight middle and are painted in every row.
      if (c >= 15 && c <= 17) {
        paint(img, r, c, capsule);
        continue;
      }
      const float dx = c <= 14 ? 15.5f - static_cast<float>(c) : static_cast<float>(c) - 16.5f;
      // 20.25 is 4.5 squared. Example: row 4, column 14 gives dx 1.5 and dy 4.5, so 2.25 + 20.25 =
      // 22.5, which stays transparent.
      if (dx * dx + dy * dy <= 20.25f) paint(img, r, c, capsule);
    }
  }
  // holder: the lower part of a ring around (16, 12)
  for (int r = 16; r <= 22; ++r) {
    for (int c = 5; c <= 27; ++c) {
      const float dx = static_cast<float>(c - 16);
      const float dy = static_cast<float>(r - 12);
      const float d = std::sqrt(dx * dx + dy * dy);
      // A ring 7 to 9 pixels from (16, 12); only rows 16 to 22 are scanned, so only its lower arc
      // is drawn.
      if (d >= 7.0f && d <= 9.0f) paint(img, r, c, holder);
    }
  }
  // The stem, columns 15 to 17 down to row 26, then the base across columns 11 to 21 in rows 26
  // and 27.
  for (int r = 21; r <= 26; ++r)
    for (int c = 15; c <= 17; ++c) paint(img, r, c, holder);
  for (int r = 26; r <= 27; ++r)
    for (int c = 11; c <= 21; ++c) paint(img, r, c, holder);
  return img;
}

Rgb level_colour(float level) {
  // NaN fails every comparison in the loop, so it falls through to the top colour.
  const float x = std::min(std::max(level, 0.0f), 1.0f);  // NaN stays NaN
  for (std::size_t i = 0; i + 1 < std::size(LEVEL_GRADIENT); ++i) {
    const auto& lo = LEVEL_GRADIENT[i];
    const auto& hi = LEVEL_GRADIENT[i + 1];
    // A level exactly on a stop matches the lower pair with t 1 and gives that stop's colour.
    // Example: 0.1 lies in the 0 to 0.2 pair with t 0.5 and gives {5, 166, 255}.
    if (lo.position <= x && x <= hi.position) {
      const float t = (x - lo.position) / (hi.position - lo.position);
      return {channel(lo.colour.r, hi.colour.r, t), channel(lo.colour.g, hi.colour.g, t),
              channel(lo.colour.b, hi.colour.b, t)};
    }
  }
  return kLevelTopColour;
}

RgbaImage tray_icon_for_level(float level) { return draw_mic_icon(level_colour(level), kLevelHolderColour); }

}  // namespace voxtrell
