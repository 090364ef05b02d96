#include "private_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace voxtrell::test {

PrivateDisplay::PrivateDisplay(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe for the X server's display number";
    return;
  }
  // Xvfb picks a free number and writes it on this descriptor once it accepts connections
  server_ = ChildProcess({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                         std::nullopt, ChildIo{.out_fd = fds[1]});
  ::close(fds[1]);
  if (!server_.started()) {
    ::close(fds[0]);
    error_ = "Xvfb could not be started";
    return;
  }
  std::string number;
  // a busy machine starts it within seconds; the limit only keeps a broken one from hanging the test
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos || number.size() < 2) {
    error_ = "Xvfb gave no display number within 20 s";
    server_.end();
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
}

}  // namespace voxtrell::test
