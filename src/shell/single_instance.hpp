#pragma once
// One running instance per user: the first start holds a lock in a private folder and listens on
// a Unix socket beside it; a later start hands its arguments and working folder over and ends.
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

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The folder for the lock and the socket: $XDG_RUNTIME_DIR/voxtrell, else /tmp/voxtrell-<uid>.
  static std::filesystem::path default_dir();

  struct Claim {
    std::unique_ptr<InstanceLock> lock;  // set for the first instance
    bool second = false;                 // another instance runs and has our arguments
  };
  // Creates the folder (mode 0700, ours alone; anything else is refused), then either takes the
  // lock and listens, or hands `mine` to the instance that holds it.
  static Result<Claim> claim(const std::filesystem::path& dir, const Handover& mine);

  // The listening socket, to watch for readability on the main loop.
  int fd() const { return listen_fd_; }
  // Takes one waiting connection and reads its handover; none for a peer of another user or a
  // malformed message.
  std::optional<Handover> accept_one();

 private:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

}  // namespace voxtrell::shell
