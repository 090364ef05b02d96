/*
 * Keeps one running instance per user and folder. claim() takes an exclusive flock on
 * instance.lock inside a folder that only this user may use. The winner binds instance.sock and
 * keeps both descriptors in an InstanceLock. A losing start instead sends its arguments and
 * working directory as JSON over that socket, then waits, within one deadline, for "ok\n". The
 * running instance takes connections with accept_client. It calls read_available on each
 * HandoverReader until that returns true, then reads result() and answers with acknowledge().
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"

namespace voxtrell::shell {
namespace {

// A handover larger than 65536 bytes marks the reader as broken, so result() yields nothing.
constexpr std::size_t kMaxMessage = 64 * 1024;

Error os_failure(const std::string& what, int err) { return make_error(what + ": " + files::os_error(err)); }

// An existing folder is accepted only if it passes the same checks as a new one. lstat does not
// follow a symlink, so a link fails S_ISDIR. A mode of 0750 fails because 0750 & 077 = 050.
Status private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(dir.string(), errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_failure(dir.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return make_error(dir.string() + " ist kein privater Ordner dieses Benutzers");
  return ok_status();
}

// The path and its terminating null must both fit in sun_path. A path whose length equals sizeof
// sun_path is already rejected.
Result<sockaddr_un> socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return make_error("Pfad zu lang für einen Socket: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Produces {"args":[...],"cwd":"..."}, the only shape that decode accepts.
std::string encode(const Handover& h) {
  json::Writer w;
  w.begin_object().key("args").begin_array();
  for (const auto& a : h.args) w.value(a);
  w.end_array().key("cwd").value(h.cwd).end_object();
  return w.take();
}

// A missing field, a field of the wrong type or unparsable text all yield nullopt rather than a
// partial handover.
std::optional<Handover> decode(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* args = v->find("args");
  const json::Value* cwd = v->find("cwd");
  if (!args || !cwd) return std::nullopt;
  auto list = json::read_string_list(*args);
  auto dir = json::read_string(*cwd);
  if (!list || !dir) return std::nullopt;
  return Handover{std::move(*list), std::move(*dir)};
}

// the running instance's confirmation that it took a handover
constexpr char kAcknowledgement[] = "ok\n";

// Waits for `events` on fd until the deadline; false when it passed first.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on each pass, so a retry after EINTR or a poll timeout
    // never runs past the deadline. Less than 1 ms left truncates to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects, sends the handover, closes our side and waits for the acknowledgement, all within
// one deadline: a running instance that does not answer must not keep a later start waiting.
Status send_handover(const sockaddr_un& addr, const Handover& mine, std::chrono::milliseconds reply_deadline) {
  // Connecting, sending and receiving all share this one deadline.
  const auto deadline = std::chrono::steady_clock::now() + reply_deadline;
  Fd sock;
  // the first instance may be between taking the lock and listening, or its queue may be full
  for (;;) {
    // A new socket is made on each try, because the one from a failed connect is closed rather
    // than reused.
    sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock.fd < 0) return os_failure("socket", errno);
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(sock.fd);
    sock.fd = -1;
    if (std::chrono::steady_clock::now() >= deadline) return os_failure("keine Verbindung", err);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string msg = encode(mine);
  std::size_t off = 0;
  while (off < msg.size()) {
    const ssize_t n = ::send(sock.fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer waits for room. If the deadline passes first, control falls through to
    // the timeout error below.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(sock.fd, POLLOUT, deadline)) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_failure("Senden fehlgeschlagen", errno);
    return make_error("keine Antwort innerhalb von " + std::to_string(reply_deadline.count()) + " ms");
  }
  ::shutdown(sock.fd, SHUT_WR);  // the message ends here
  std::string reply;
  for (;;) {
    char buf[16];
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      // Reading stops as soon as three bytes, the length of "ok\n", have arrived, or when the peer
      // closes.
      if (reply.size() >= sizeof kAcknowledgement - 1) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(sock.fd, POLLIN, deadline)) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_failure("Empfangen fehlgeschlagen", errno);
    return make_error("keine Antwort innerhalb von " + std::to_string(reply_deadline.count()) + " ms");
  }
  // A peer that closes without answering leaves reply empty, which counts as a refusal.
  if (reply != kAcknowledgement) return make_error("die Übergabe wurde nicht angenommen");
  return ok_status();
}

}  // namespace

// For uid 1000 without XDG_RUNTIME_DIR, the folder is /tmp/voxtrell-1000. private_folder then
// rejects it unless it belongs to that user and is private.
std::filesystem::path InstanceLock::default_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt) return std::filesystem::path(rt) / "voxtrell";
  return std::filesystem::path("/tmp") / ("voxtrell-" + std::to_string(::getuid()));
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The socket file is unlinked while the lock is still held. A later instance can only take the
// lock afterwards, so this unlink can never remove that instance's new socket.
InstanceLock::~InstanceLock() {
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

Result<InstanceLock::Claim> InstanceLock::claim(const std::filesystem::path& dir, const Handover& mine,
                                                std::chrono::milliseconds reply_deadline) {
  if (auto st = private_folder(dir); !st) return std::move(st).take_error();
  const auto lock_path = dir / "instance.lock";
  const auto sock_path = dir / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::move(addr).take_error();

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return os_failure(lock_path.string(), errno);
  // EWOULDBLOCK means another process holds the lock. Any other error fails the claim outright.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return os_failure(lock_path.string(), err);
    // No lock is taken and the flag is true. handover_error stays empty only if the running
    // instance acknowledged the handover.
    Claim claim{nullptr, true, {}};
    if (auto st = send_handover(*addr, mine, reply_deadline); !st) claim.handover_error = st.error();
    return claim;
  }
  // we hold the lock: a socket file left by an ended instance is stale
  ::unlink(sock_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    ::close(lock_fd);
    return os_failure("socket", err);
  }
  // A backlog of 8 is allowed. A start that finds the queue full retries in send_handover until
  // its deadline.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    ::close(lock_fd);
    return os_failure(sock_path.string(), err);
  }
  // The InstanceLock owns both descriptors from here on and releases them in its destructor.
  return Claim{std::unique_ptr<InstanceLock>(new InstanceLock(lock_fd, fd, sock_path)), false, {}};
}

// The listening socket is non-blocking, so nullptr usually means that no client is waiting. Peers
// whose credentials cannot be read are closed as well.
std::unique_ptr<HandoverReader> InstanceLock::accept_client() {
  for (;;) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid())
      return std::make_unique<HandoverReader>(c);
    ::close(c);  // another user's peer
  }
}

HandoverReader::~HandoverReader() { ::close(fd_); }

// Returns true once the message is complete: at EOF, on an error or on an oversized message. It
// returns false while more data may still arrive. broken_ tells the failed cases apart from EOF.
bool HandoverReader::read_available() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      data_.append(buf, static_cast<std::size_t>(n));
      if (data_.size() > kMaxMessage) {
        broken_ = true;
        return true;
      }
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    broken_ = true;
    return true;
  }
}

void HandoverReader::acknowledge() {
  // a few bytes into an empty buffer: this never waits
  (void)::send(fd_, kAcknowledgement, sizeof kAcknowledgement - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Decoding is deferred until here, so a handover is judged only after the sender's EOF.
std::optional<Handover> HandoverReader::result() const {
  if (broken_) return std::nullopt;
  return decode(data_);
}

}  // namespace voxtrell::shell
