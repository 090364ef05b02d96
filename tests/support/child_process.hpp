#pragma once
// Programs the tests and benchmarks start: an environment of their own, the PID, and an end by
// that PID (never by name).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voxtrell::test {

// A value in environment_with's changes that removes the variable.
inline constexpr const char* kUnset = "\x01";

// This process's environment ("NAME=value" entries) with the changes applied.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

// Where a child's standard streams go: a file (opened for reading, or written afresh), a
// descriptor of ours, or (an empty path) ours inherited; /dev/null by default.
struct ChildIo {
  std::string in = "/dev/null";
  std::string out = "/dev/null";
  std::string err = "/dev/null";
  int in_fd = -1;   // replaces `in` when set
  int out_fd = -1;  // replaces `out` when set
  bool err_to_out = false;
};

// One started program, ended by its PID when it still runs at destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up in PATH unless it holds a slash; env none: ours.
  ChildProcess(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt,
               const ChildIo& io = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // the exit code (128 + signal for a signal) once it has ended within the time, else none
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool alive() { return started() && !wait_exit(std::chrono::milliseconds(0)); }
  // TERM, then KILL when it has not ended within `grace`; reaped either way
  void end(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // For a child that ends on its own (its input closed): KILL when it has not ended within
  // `grace`; reaped either way.
  void reap(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
};

// Sets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

bool process_alive(pid_t pid);
// Ends a process that is not our child (so it cannot be reaped here): TERM, then KILL.
void end_by_pid(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace voxtrell::test
