#pragma once
// A D-Bus session bus of one test alone, in a folder of the test's; ended by its PID.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace voxtrell::test {

class PrivateBus {
 public:
  // `env`: changes to our environment for the bus and the services it starts
  explicit PrivateBus(const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {})
      : socket_(dir / "bus"),
        address_("unix:path=" + socket_.string()),
        daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                environment_with(env)) {
    for (int i = 0; i < 400 && daemon_.started() && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool ok() const { return daemon_.started() && std::filesystem::exists(socket_); }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path socket_;
  std::string address_;
  ChildProcess daemon_;
};

}  // namespace voxtrell::test
