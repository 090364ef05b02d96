#pragma once
// Spoken test audio and its comparison with a capture.
#include <filesystem>
#include <string>
#include <vector>

namespace voxtrell::test {

// A sentence spoken by espeak-ng into a WAV file in `dir`; empty path when that failed.
std::filesystem::path make_speech(const std::filesystem::path& dir);
// ... this sentence, into `<stem>.wav`
std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& sentence, const std::string& stem);
// The file brought to 16 kHz mono floats by sox (its own band-limited resampler).
std::vector<float> reference_16k(const std::filesystem::path& wav);
// Plays the file into a sink and waits until it has been played.
bool play_into(const std::string& sink, const std::filesystem::path& wav);

struct Alignment {
  double correlation = 0;  // normalised cross-correlation at the best lag
  long lag = 0;            // where the reference starts in the capture, in samples
};
// Best lag of `reference` inside `capture`: coarse search at 4 kHz, then refined at 16 kHz.
Alignment align(const std::vector<float>& reference, const std::vector<float>& capture);

// Seconds from the first to the last 10 ms frame whose RMS reaches a tenth of the loudest
// frame's: the length of the spoken part.
double speech_span_secs(const std::vector<float>& samples);

}  // namespace voxtrell::test
