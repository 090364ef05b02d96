#pragma once
// The tray's microphone image: grey when idle, its capsule in the colour of the input level
// while recording. Pure functions, callable from any thread.
#include <cstdint>

#include "core/app.hpp"

namespace voxtrell {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr std::uint32_t kTrayIconSize = 32;
inline constexpr Rgb kIdleCapsuleColour{220, 220, 220};
inline constexpr Rgb kIdleHolderColour{160, 160, 160};
inline constexpr Rgb kLevelHolderColour{200, 200, 200};
// also the colour of a level that is not a number
inline constexpr Rgb kLevelTopColour{255, 64, 64};

// 32 x 32 RGBA: the capsule in `capsule`, holder, stem and base in `holder`, the rest
// transparent.
RgbaImage draw_mic_icon(Rgb capsule, Rgb holder);

// The capsule colour for a level from 0 to 1 along the level gradient.
Rgb level_colour(float level);

RgbaImage tray_icon_for_level(float level);

inline RgbaImage idle_tray_icon() { return draw_mic_icon(kIdleCapsuleColour, kIdleHolderColour); }

}  // namespace voxtrell
