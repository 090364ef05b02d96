/*
 * Runs a piece of work in a forked child that sees an empty read-only tmpfs over the given folder,
 * and brings the work's text back to the parent. The child gets a private mount namespace, inside
 * a user namespace when needed, before it mounts anything. It sends one message through a pipe: a
 * leading byte, kSkipped or kResult, then text, and exits at once. The parent reads until end of
 * file or the deadline, kills the child on timeout, reaps it, and turns the leading byte into
 * ReadOnlyRun's set_up flag.
 */
#include "read_only_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxtrell::test {
namespace {

// Leading byte of an answer whose text says why the read-only folder could not be set up.
constexpr char kSkipped = 'S';
// Leading byte of an answer whose text is what the work returned.
constexpr char kResult = 'R';

std::string reason(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// write may take only part of the text, so it loops; a zero-length or failed write, other than one
// cut short by a signal, ends with false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_proc_file(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  ::close(fd);
  return ok;
}

// In the child: a mount namespace of its own whose mounts never reach the machine's; the
// empty text when that worked, else why not.
std::string enter_own_mounts() {
  // Plain unshare works only when the process may already mount; otherwise it fails and a user
  // namespace is tried.
  if (::unshare(CLONE_NEWNS) != 0) {
    // not root: a user namespace brings the right to mount, with our own ids mapped to themselves
    const auto uid = std::to_string(::geteuid());
    // The ids are read before the second unshare: once inside the new user namespace they stay
    // unmapped until the maps below are written.
    const auto gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return reason("no mount namespace of our own", errno);
    // An unprivileged process must deny setgroups before it may write gid_map; each map line
    // "inside outside 1" maps exactly one id, e.g. "1000 1000 1".
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_proc_file("/proc/self/gid_map", gid + " " + gid + " 1"))
      return reason("the user namespace's ids cannot be mapped", errno);
  }
  // Private propagation on every mount under / keeps the tmpfs mounted next from spreading through
  // shared mounts to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return reason("the mounts cannot be made private", errno);
  return {};
}

// Every path ends in answer, which writes one message and exits the child.
[[noreturn]] void child(int out, const std::filesystem::path& folder, const std::function<std::string()>& work) {
  auto answer = [out](char kind, const std::string& text) {
    write_all(out, std::string(1, kind) + text);
    ::_exit(0);  // nothing of the test program's own teardown runs in the copy
  };
  // Setup failures are sent as kSkipped, so the parent can tell a missing facility apart from the
  // work's own result.
  if (auto failed = enter_own_mounts(); !failed.empty()) answer(kSkipped, failed);
  if (::mount("voxtrell-read-only", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "size=16k") != 0)
    answer(kSkipped, reason("no read-only tmpfs can be mounted", errno));
  const auto probe = folder / "probe";
  // Only a mkdir failing with EROFS proves the folder read-only; success or any other errno makes
  // the run a skip.
  if (::mkdir(probe.c_str(), 0700) == 0 || errno != EROFS)
    answer(kSkipped, "the mounted folder is not read-only");
  answer(kResult, work());
}

}  // namespace

ReadOnlyRun run_on_read_only_folder(const std::filesystem::path& folder, const std::function<std::string()>& work,
                                    std::chrono::milliseconds limit) {
  int fds[2];
  // Both ends are close-on-exec, so programs the work starts hold no copy of the write end that
  // would keep the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {true, reason("no pipe to the child", errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return {true, reason("the child cannot be started", err)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], folder, work);
  }
  ::close(fds[1]);

  std::string got;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed on each pass, so interrupted or early wakeups never stretch the
    // overall limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A zero from poll means the time ran out; the check at the top then marks the timeout.
    if (ready <= 0) continue;  // the deadline is looked at above
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its end: it has answered or ended
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without a timeout the child has already closed its end and exits by itself.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped in every case, retrying when interrupted, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return {true, "the child did not answer within " + std::to_string(limit.count()) + " ms"};
  // No bytes at all means the child ended before answering, e.g. a crash inside the work; the
  // status tells how it ended.
  if (got.empty()) {
    const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "exit code " + std::to_string(WEXITSTATUS(status));
    return {true, "the child ended (" + how + ") without an answer"};
  }
  // A kResult byte marks the run as set up; after kSkipped set_up is false and the text is the
  // reason.
  return {got[0] == kResult, got.substr(1)};
}

}  // namespace voxtrell::test
