#pragma once
// Writes a whisper model file in ggml's legacy layout with random weights: it loads and decodes
// like a real model but recognises nothing. For tests and benchmarks only.
#include <cstdint>
#include <filesystem>
#include <string>

namespace voxtrell::synth {

struct ModelShape {
  int layers = 1;       // encoder and decoder blocks
  int state = 64;       // width of the audio and text state
  int heads = 1;        // attention heads; must divide state
  std::uint64_t seed = 1;
  // Every text ends right after its first timestamp: quick, empty transcriptions that still
  // load, allocate and encode as much as the shape does.
  bool ends_at_once = false;
};

// The shape of whisper's smallest published model ("tiny").
inline ModelShape tiny_shape() { return ModelShape{4, 384, 6, 1}; }
// ... and of the next one up ("base"), the program's default.
inline ModelShape base_shape() { return ModelShape{6, 512, 8, 1}; }

// Empty text on success, else what went wrong.
std::string write_model(const std::filesystem::path& path, const ModelShape& shape);

}  // namespace voxtrell::synth
