#pragma once
// A playback into a sink of the test desktop's sound server that is connected and filled before
// it begins: start() lets the sound begin at a moment the test picks, with no program's start-up
// time in between.
#include <cstdint>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace voxtrell::test {

class ReadyPlayback {
 public:
  // `frames`: interleaved 16-bit stereo at 48 kHz, played once into `sink`
  ReadyPlayback(const std::string& sink, const std::vector<std::int16_t>& frames);
  ~ReadyPlayback();
  ReadyPlayback(const ReadyPlayback&) = delete;
  ReadyPlayback& operator=(const ReadyPlayback&) = delete;

  // connected and filled; the reason otherwise
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // begins the sound; true once the server has started it
  bool start();

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string error_;
};

}  // namespace voxtrell::test
