#pragma once
// One running instance per user: the first start holds a lock in a private folder and listens on
// a Unix socket beside it; a later start hands its arguments and working folder over, waits for
// the running instance to confirm them, and ends.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace voxtrell::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// How long a later start may take to hand its arguments over, from its connection on. A peer
// that is slower is dropped; its data is read as it arrives, so it holds up nothing meanwhile.
inline constexpr std::chrono::milliseconds kHandoverDeadline{2000};
// How long a later start waits for the running instance to take its handover, from the first
// attempt to connect on; the running instance may still be starting, between its lock and its
// main loop.
inline constexpr std::chrono::milliseconds kHandoverReplyDeadline{5000};
// Connections read at the same time; more are closed at once.
inline constexpr std::size_t kMaxPendingHandovers = 16;

// One connection whose handover is read as its data arrives.
class HandoverReader {
 public:
  explicit HandoverReader(int fd) : fd_(fd) {}
  ~HandoverReader();
  HandoverReader(const HandoverReader&) = delete;
  HandoverReader& operator=(const HandoverReader&) = delete;

  // The connection, to watch for readability.
  int fd() const { return fd_; }
  // Reads what has arrived without waiting; true once the message is complete (the peer closed
  // its side) or broken (too long, a read error).
  bool read_available();
  // The handover, once complete; none for a malformed or broken message.
  std::optional<Handover> result() const;
  // Tells the later start that its handover was taken, so it may end.
  void acknowledge();

 private:
  int fd_;
  std::string data_;
  bool broken_ = false;
};

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The folder for the lock and the socket: $XDG_RUNTIME_DIR/voxtrell, else /tmp/voxtrell-<uid>.
  static std::filesystem::path default_dir();

  struct Claim {
    std::unique_ptr<InstanceLock> lock;  // set for the first instance
    bool second = false;                 // another instance holds the lock
    // empty when that instance confirmed our arguments; else why it could not be reached
    std::string handover_error;
  };
  // Creates the folder (mode 0700, ours alone; anything else is refused), then either takes the
  // lock and listens, or hands `mine` to the instance that holds it and waits for its answer
  // (at most `reply_deadline`).
  static Result<Claim> claim(const std::filesystem::path& dir, const Handover& mine,
                             std::chrono::milliseconds reply_deadline = kHandoverReplyDeadline);

  // The listening socket, to watch for readability on the main loop.
  int fd() const { return listen_fd_; }
  // Takes one waiting connection without waiting; none when nothing waits. Peers of another
  // user are closed and skipped.
  std::unique_ptr<HandoverReader> accept_client();

 private:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

}  // namespace voxtrell::shell
