/*
 * Gives the recogniser benchmarks a mono 16 kHz float clip of an exact length and a median. clip
 * writes its scratch files into the caller's directory, runs espeak-ng and then sox, and reads the
 * raw floats back. It falls back to a computed signal whenever the read count differs from the
 * requested length. It reports which path was taken through source, so callers can print it.
 */
#pragma once
// What the recogniser benchmarks share: the clip (espeak-ng speech at 16 kHz through sox, padded
// or cut to 3 s or another length; a fixed synthetic signal when either program is missing) and
// the median.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace voxtrell::bench {

inline constexpr std::size_t kClip = 3 * 16000;

inline std::vector<float> clip(const std::filesystem::path& dir, std::string& source, std::size_t length = kClip) {
  // The length in seconds feeds sox's pad and trim, e.g. 48000 samples gives "3.000000" and a clip
  // padded or cut to exactly 3 s.
  const std::string secs = std::to_string(static_cast<double>(length) / 16000.0);
  const auto wav = (dir / "speech.wav").string(), raw = (dir / "speech.f32").string();
  auto spoken = process::run({"espeak-ng", "-v", "de", "-w", wav, "Hallo Welt, das ist ein kurzer Test"});
  // sox runs only when espeak-ng ran and exited with 0; otherwise espeak-ng's result is carried
  // on, so the single check below covers both programs.
  auto converted = spoken && spoken->exit_code == 0
                       ? process::run({"sox", wav, "-r", "16000", "-c", "1", "-t", "raw", "-e",
                                                 "floating-point", "-b", "32", "-L", raw, "pad", "0", secs, "trim", "0",
                                                 secs})
                       : spoken;
  std::vector<float> s;
  if (converted && converted->exit_code == 0) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes beyond a multiple of four are dropped, since each sample is one 32-bit float.
    s.resize(bytes.size() / 4);
    std::memcpy(s.data(), bytes.data(), s.size() * 4);
    source = "espeak-ng + sox";
  }
  // A read of the wrong size, e.g. 47999 samples when 48000 were asked for, is replaced wholly by
  // the chirp, so the result has length samples on both paths.
  if (s.size() != length) {
    s.assign(length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      // The pitch rises from 200 Hz, and a 3 Hz envelope swings the amplitude between 0 and 0.2.
      s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 300 * t) * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)));
    }
    source = "synthetic chirp";
  }
  return s;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  // An odd count takes the middle value; an even count averages the two middle ones, e.g. {1, 2,
  // 3, 4} gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace voxtrell::bench
