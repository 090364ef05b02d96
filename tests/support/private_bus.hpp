#pragma once
// A D-Bus session bus of one test alone, in a folder of the test's; ended by its PID. It has the
// test desktop's configuration, which names no service folder: no service of the machine or of
// the user who runs the tests (a notification daemon, a portal) is started on it on demand.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace voxtrell::test {

// The bus configuration of the test desktop (scripts/testenv/env.sh) and of PrivateBus.
inline std::string session_bus_config() { return VOXTRELL_SOURCE_DIR "/scripts/testenv/session-bus.conf"; }

class PrivateBus {
 public:
  // `env`: changes to our environment for the bus and the services it starts
  explicit PrivateBus(const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {})
      : socket_(dir / "bus"),
        address_("unix:path=" + socket_.string()),
        daemon_({"dbus-daemon", "--config-file=" + session_bus_config(), "--nofork", "--nopidfile", "--address=" + address_},
                environment_with(env)) {
    // a busy machine may take a while to start it
    for (int i = 0; i < 2000 && daemon_.alive() && !std::filesystem::exists(socket_); ++i)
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
