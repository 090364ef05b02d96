/*
 * Makes spoken test audio with espeak-ng and sox, plays it into a sink, and measures how a capture
 * matches it. make_speech writes a low-passed WAV, reference_16k turns it into 16 kHz mono floats,
 * and align finds where that reference lies in a capture by normalised cross-correlation, first at
 * a quarter of the rate over a wide range of lags, then at full rate near the coarse hit.
 * speech_span_secs gives the voiced length from the energies of 10 ms frames.
 */
#include "speech.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/process.hpp"
#include "test_support.hpp"

namespace voxtrell::test {

std::filesystem::path make_speech(const std::filesystem::path& dir) {
  return make_speech(dir, "Hello world. This is a dictation test. The quick brown fox jumps over the lazy dog.", "speech");
}

std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& sentence, const std::string& stem) {
  const auto spoken = dir / (stem + "-spoken.wav");
  const auto wav = dir / (stem + ".wav");
  // -s 150 is the speaking rate in words per minute; -w writes a WAV instead of playing.
  auto r = process::run({"espeak-ng", "-v", "en-us", "-s", "150", "-w", spoken.string(), sentence});
  if (!r || r->exit_code != 0) return {};
  // Kept below 7 kHz: the capture decimates without a filter, by design, and the test
  // server converts with a cheap resampler; above 8 kHz both would fold back and measure
  // those instead of the capture path.
  r = process::run({"sox", spoken.string(), wav.string(), "lowpass", "7000"});
  if (!r || r->exit_code != 0) return {};
  return wav;
}

std::vector<float> reference_16k(const std::filesystem::path& wav) {
  const auto raw = wav.parent_path() / (wav.stem().string() + "-16k.f32");
  auto r = process::run({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                         raw.string()});
  if (!r || r->exit_code != 0) return {};
  const std::string bytes = read_file(raw);
  // A trailing partial float, if any, is dropped by the division.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

bool play_into(const std::string& sink, const std::filesystem::path& wav) {
  auto r = process::run({"paplay", "--device=" + sink, wav.string()});
  return r && r->exit_code == 0;
}

namespace {

// Normalised correlation of a against b shifted by lag; samples of b outside its range count as
// zero, so a partial overlap lowers the score; 0 when either side is silent.
double correlation_at(const std::vector<float>& a, const std::vector<float>& b, long lag) {
  double xy = 0, ea = 0, eb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const long j = lag + static_cast<long>(i);
    const double y = (j >= 0 && j < static_cast<long>(b.size())) ? b[static_cast<std::size_t>(j)] : 0.0;
    xy += a[i] * y;
    ea += static_cast<double>(a[i]) * a[i];
    eb += y * y;
  }
  return (ea > 0 && eb > 0) ? xy / std::sqrt(ea * eb) : 0.0;
}

std::vector<float> quarter_rate(const std::vector<float>& v) {
  // Averages each four samples, 16 kHz to 4 kHz; a trailing one to three samples are dropped.
  std::vector<float> out(v.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (v[4 * i] + v[4 * i + 1] + v[4 * i + 2] + v[4 * i + 3]) / 4;
  return out;
}

}  // namespace

Alignment align(const std::vector<float>& reference, const std::vector<float>& capture) {
  const auto r4 = quarter_rate(reference);
  const auto c4 = quarter_rate(capture);
  // -2 is below any correlation, so the first lag tried always replaces it.
  Alignment best{-2, 0};
  const long lo = -2000;
  // From 0.5 s before the capture's start to 0.5 s past where the reference would end at the
  // capture's end: a 10000-sample reference in a 12000-sample capture gives lags -2000 to 4000.
  const long hi = static_cast<long>(c4.size()) - static_cast<long>(r4.size()) + 2000;
  for (long lag = lo; lag <= hi; ++lag) {
    const double c = correlation_at(r4, c4, lag);
    if (c > best.correlation) best = {c, lag};
  }
  // The coarse lag times four in full-rate samples; the window of plus or minus 8 covers the four
  // samples one coarse step spans, with slack.
  const long coarse = best.lag * 4;
  best = {-2, 0};
  for (long lag = coarse - 8; lag <= coarse + 8; ++lag) {
    const double c = correlation_at(reference, capture, lag);
    if (c > best.correlation) best = {c, lag};
  }
  return best;
}

double speech_span_secs(const std::vector<float>& samples) {
  // 160 samples at 16 kHz is 10 ms; a trailing partial frame is ignored.
  constexpr std::size_t frame = 160;
  std::vector<double> rms;
  for (std::size_t start = 0; start + frame <= samples.size(); start += frame) {
    double e = 0;
    for (std::size_t i = start; i < start + frame; ++i) e += double(samples[i]) * samples[i];
    rms.push_back(std::sqrt(e / frame));
  }
  if (rms.empty()) return 0;
  const double threshold = *std::max_element(rms.begin(), rms.end()) / 10;
  std::size_t first = rms.size(), last = 0;
  for (std::size_t i = 0; i < rms.size(); ++i)
    if (rms[i] >= threshold) {
      first = std::min(first, i);
      last = i;
    }
  if (first == rms.size()) return 0;
  // Frames 50 to 349 reaching the threshold give 300 × 160 / 16000 = 3.0 seconds.
  return double(last - first + 1) * frame / 16000.0;
}

}  // namespace voxtrell::test
