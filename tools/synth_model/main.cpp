// synth_whisper_model OUT.bin [layers state heads seed]
#include <cstdio>
#include <cstdlib>

#include "synth_whisper_model.hpp"

int main(int argc, char** argv) {
  // Either only the output path or all four shape values must be given; otherwise usage is printed
  // and the program exits with 2.
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: %s OUT.bin [layers state heads seed]\n", argv[0]);
    return 2;
  }
  voxtrell::synth::ModelShape shape;
  // atoi turns text that is not a number into 0, which write_model rejects as an invalid shape,
  // giving exit code 1.
  if (argc == 6) shape = {std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10)};
  const std::string err = voxtrell::synth::write_model(argv[1], shape);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  return 0;
}
