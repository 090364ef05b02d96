#pragma once
// A sound server of the test's own, started from a small script and ended by its PID, for the
// cases the shared test server must not see (no devices, a server that dies).
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "child_process.hpp"  // ScopedEnv

namespace voxtrell::test {

class PrivatePulse {
 public:
  // `modules`: script lines loaded after the client socket
  explicit PrivatePulse(const std::string& modules);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // whether the server answers; the reason otherwise
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // a libpulse server string
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  pid_t pid() const { return pid_; }
  // SIGKILL and reap: the server is gone at once
  void kill_now();

 private:
  void stop(int signal);
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string error_;
};

// Holds a process stopped (SIGSTOP) until resume() or its end: a server that hangs. It must
// run again before it can be ended, and before the test's end.
class Frozen {
 public:
  explicit Frozen(pid_t pid);
  ~Frozen() { resume(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool stopped() const { return stopped_; }
  void resume();

 private:
  pid_t pid_;
  bool stopped_ = false;
};

}  // namespace voxtrell::test
