#pragma once
// The rate of every recording the capture hands on and the recogniser reads: 16 kHz mono.
#include <cstdint>

namespace voxtrell {

// also the divisor from a sample count to seconds
inline constexpr std::uint32_t kSampleRate = 16000;

}  // namespace voxtrell
