#include "synth_whisper_model.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace voxtrell::synth {
namespace {

// Fixed by the recogniser's input pipeline and its multilingual vocabulary.
constexpr int kVocab = 51865;       // multilingual: enables language tokens
constexpr int kBaseTokens = 50257;  // stored tokens; the loader adds the special ones
constexpr int kAudioCtx = 1500;     // 30 s of mel frames after the stride-2 convolution
constexpr int kTextCtx = 448;
constexpr int kMels = 80;
constexpr int kFftBins = 201;       // n_fft 400 / 2 + 1
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr int kFtypeF16 = 1;
// the end of the text and the first timestamp of the multilingual vocabulary
constexpr int kTokenEot = 50257;
constexpr int kTokenBeg = 50364;

class Writer {
 public:
  explicit Writer(std::FILE* f, std::uint64_t seed) : f_(f), rng_(seed) {}

  void i32(std::int32_t v) { put(&v, sizeof v); }
  void bytes(const void* p, std::size_t n) { put(p, n); }
  bool ok() const { return ok_; }

  enum class Fill { Random, Ones, Zeros };

  // one tensor record: dims, name length, type, dims, name, data
  void tensor(const std::string& name, std::initializer_list<int> ne, bool f16, Fill fill,
              const std::function<void(std::vector<float>&)>& adjust = {}) {
    std::size_t n = 1;
    for (int d : ne) n *= static_cast<std::size_t>(d);
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (int d : ne) i32(d);
    bytes(name.data(), name.size());
    std::vector<float> v(n);
    for (auto& x : v) x = fill == Fill::Random ? normal() * 0.02f : (fill == Fill::Ones ? 1.0f : 0.0f);
    if (adjust) adjust(v);
    if (f16) {
      std::vector<std::uint16_t> h(n);
      for (std::size_t i = 0; i < n; ++i) h[i] = to_half(v[i]);
      bytes(h.data(), h.size() * 2);
    } else {
      bytes(v.data(), v.size() * 4);
    }
  }

 private:
  void put(const void* p, std::size_t n) {
    if (ok_ && std::fwrite(p, 1, n, f_) != n) ok_ = false;
  }
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  float uniform() { return static_cast<float>((next() >> 40) + 1) / static_cast<float>(1ull << 24); }
  float normal() {  // Box-Muller
    const float u = uniform(), v = uniform();
    return std::sqrt(-2.0f * std::log(u)) * std::cos(6.2831853f * v);
  }
  // IEEE 754 binary16, round to nearest even; the weights are small and finite
  static std::uint16_t to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffffu;
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (exp <= 0) {
      if (exp < -10) return static_cast<std::uint16_t>(sign);
      mant |= 0x800000u;
      const int shift = 14 - exp;
      std::uint32_t h = mant >> shift;
      const std::uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
      if (rem > half || (rem == half && (h & 1))) ++h;
      return static_cast<std::uint16_t>(sign | h);
    }
    std::uint32_t h = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
    const std::uint32_t rem = mant & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }

  std::FILE* f_;
  std::uint64_t rng_;
  bool ok_ = true;
};

// Triangular filters on the mel scale over 0..8 kHz.
void write_mel_filters(Writer& w) {
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> edges(kMels + 2);
  for (int i = 0; i < kMels + 2; ++i) edges[i] = hz(mel(8000.0) * i / (kMels + 1));
  w.i32(kMels);
  w.i32(kFftBins);
  for (int m = 0; m < kMels; ++m) {
    for (int k = 0; k < kFftBins; ++k) {
      const double f = k * 8000.0 / (kFftBins - 1);
      const double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      const float v = static_cast<float>(std::max(0.0, std::min(up, down)));
      w.bytes(&v, 4);
    }
  }
}

// Single bytes first (as a byte-level vocabulary has them), then made-up syllables.
void write_vocab(Writer& w) {
  static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zu", "ba"};
  w.i32(kBaseTokens);
  for (int i = 0; i < kBaseTokens; ++i) {
    std::string t;
    if (i < 256) {
      t = std::string(1, static_cast<char>(i));
    } else {
      t = (i % 2) ? " " : "";
      for (int v = i; v > 0; v /= 10) t += syllables[v % 10];
    }
    w.i32(static_cast<std::int32_t>(t.size()));
    w.bytes(t.data(), t.size());
  }
}

}  // namespace

std::string write_model(const std::filesystem::path& path, const ModelShape& s) {
  if (s.layers < 1 || s.state < 1 || s.heads < 1 || s.state % s.heads != 0) return "invalid model shape";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return "cannot create " + path.string() + ": " + std::strerror(errno);
  Writer w(f.get(), s.seed);
  const int S = s.state;
  using F = Writer::Fill;

  w.bytes(&kGgmlMagic, 4);
  for (int v : {kVocab, kAudioCtx, S, s.heads, s.layers, kTextCtx, S, s.heads, s.layers, kMels, kFtypeF16}) w.i32(v);
  write_mel_filters(w);
  write_vocab(w);

  // Matrices in half precision, vectors in single precision, as the f16 file type lays them out.
  auto layer_norm = [&](const std::string& p) {
    w.tensor(p + ".weight", {S}, false, F::Ones);
    w.tensor(p + ".bias", {S}, false, F::Zeros);
  };
  auto mlp = [&](const std::string& p) {
    layer_norm(p + "mlp_ln");
    w.tensor(p + "mlp.0.weight", {S, 4 * S}, true, F::Random);
    w.tensor(p + "mlp.0.bias", {4 * S}, false, F::Zeros);
    w.tensor(p + "mlp.2.weight", {4 * S, S}, true, F::Random);
    w.tensor(p + "mlp.2.bias", {S}, false, F::Zeros);
  };
  auto attention = [&](const std::string& p) {
    w.tensor(p + ".query.weight", {S, S}, true, F::Random);
    w.tensor(p + ".query.bias", {S}, false, F::Zeros);
    w.tensor(p + ".key.weight", {S, S}, true, F::Random);
    w.tensor(p + ".value.weight", {S, S}, true, F::Random);
    w.tensor(p + ".value.bias", {S}, false, F::Zeros);
    w.tensor(p + ".out.weight", {S, S}, true, F::Random);
    w.tensor(p + ".out.bias", {S}, false, F::Zeros);
  };

  w.tensor("encoder.positional_embedding", {S, kAudioCtx}, false, F::Random);
  w.tensor("encoder.conv1.weight", {3, kMels, S}, true, F::Random);
  w.tensor("encoder.conv1.bias", {1, S}, false, F::Zeros);
  w.tensor("encoder.conv2.weight", {3, S, S}, true, F::Random);
  w.tensor("encoder.conv2.bias", {1, S}, false, F::Zeros);
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    mlp(p);
    layer_norm(p + "attn_ln");
    attention(p + "attn");
  }
  layer_norm("encoder.ln_post");

  w.tensor("decoder.positional_embedding", {S, kTextCtx}, false, F::Random);
  // With ends_at_once the decoder's output is the same vector u at every step (its last norm
  // has zero weight and bias u), and the logits are the token rows times u: the timestamp's row
  // is u scaled to a logit of 20, the end's to 40, every other row stays random (about 0.5).
  // The first token cannot be the end, so every text is one timestamp and then the end.
  auto u = [](int i) { return i % 2 ? -1.0f : 1.0f; };
  const float unit = 20.0f / static_cast<float>(S);
  w.tensor("decoder.token_embedding.weight", {S, kVocab}, true, F::Random, [&](std::vector<float>& v) {
    if (!s.ends_at_once) return;
    for (int i = 0; i < S; ++i) {
      v[static_cast<std::size_t>(kTokenBeg) * S + i] = unit * u(i);
      v[static_cast<std::size_t>(kTokenEot) * S + i] = 2 * unit * u(i);
    }
  });
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    layer_norm(p + "attn_ln");
    attention(p + "attn");
    layer_norm(p + "cross_attn_ln");
    attention(p + "cross_attn");
    mlp(p);
  }
  if (s.ends_at_once) {
    w.tensor("decoder.ln.weight", {S}, false, F::Zeros);
    w.tensor("decoder.ln.bias", {S}, false, F::Zeros, [&](std::vector<float>& v) {
      for (int i = 0; i < S; ++i) v[i] = u(i);
    });
  } else {
    layer_norm("decoder.ln");
  }

  if (!w.ok() || std::fflush(f.get()) != 0) return "cannot write " + path.string() + ": " + std::strerror(errno);
  return {};
}

}  // namespace voxtrell::synth
