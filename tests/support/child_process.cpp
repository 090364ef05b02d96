/*
 * Starts test programs with posix_spawn, waits for them and ends them by PID, and builds or
 * temporarily sets environment variables. A ChildProcess holds pid_, exited_ and code_. wait_exit
 * polls a non-blocking waitpid every 10 ms and caches the code once the child is reaped, so later
 * calls return it without calling waitpid again. end and reap both rely on wait_exit, and the move
 * operations hand the PID over so only one object ends the child.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace voxtrell::test {
namespace {

// pred is checked before the deadline, so a zero timeout still tests once, as alive() relies on.
bool poll_until(const auto& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Entries go through a map, so the result is sorted by name and a repeated name keeps its last
// value.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v == kUnset) all.erase(k);
    else all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                           const ChildIo& io) {
  // With no argv, pid_ stays -1 and every wait or end returns at once.
  if (argv.empty()) return;
  // posix_spawn takes non-const char*, so these copies must outlive the spawn call.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> vars = env ? *env : std::vector<std::string>{};
  std::vector<char*> cenv;
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io.in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, io.in_fd, 0);
  else if (!io.in.empty()) posix_spawn_file_actions_addopen(&fa, 0, io.in.c_str(), O_RDONLY, 0);
  if (io.out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
  else if (!io.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so stderr is duplicated from stdout after stdout's redirection.
  if (io.err_to_out) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else if (!io.err.empty()) posix_spawn_file_actions_addopen(&fa, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Without env the child gets ours; an empty vector gives it an empty environment.
  char** envp = env ? cenv.data() : environ;
  const bool path_lookup = argv[0].find('/') == std::string::npos;
  const int r = path_lookup ? posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), envp)
                            : posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) pid_ = -1;
}

ChildProcess::~ChildProcess() { end(); }

// The source's pid_ becomes -1, so its destructor ends nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exited_(other.exited_), code_(other.code_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is ended before it takes over another.
    end();
    pid_ = other.pid_;
    exited_ = other.exited_;
    code_ = other.code_;
    other.pid_ = -1;
  }
  return *this;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!started()) return std::nullopt;
  if (exited_) return code_;
  const bool ended = poll_until(
      [&] {
        int st = 0;
        // While the child runs, WNOHANG makes waitpid return 0.
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        exited_ = true;
        // For example, SIGTERM (15) gives 143.
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  return ended ? std::optional<int>(code_) : std::nullopt;
}

void ChildProcess::end(std::chrono::milliseconds grace) {
  if (!started() || exited_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(grace)) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

void ChildProcess::reap(std::chrono::milliseconds grace) {
  // No TERM is sent; the child gets grace to exit before KILL.
  if (!started() || exited_) return;
  if (!wait_exit(grace)) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate getenv's pointer.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// Signal 0 sends nothing and only checks whether the PID can be signalled.
bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

void end_by_pid(pid_t pid, std::chrono::milliseconds grace) {
  if (!process_alive(pid)) return;
  ::kill(pid, SIGTERM);
  // Without waitpid, an ended process is known only when signal 0 fails.
  if (!poll_until([&] { return !process_alive(pid); }, grace)) {
    ::kill(pid, SIGKILL);
    poll_until([&] { return !process_alive(pid); }, std::chrono::seconds(10));
  }
}

}  // namespace voxtrell::test
