#pragma once
// A window manager on a display of the test's own (PrivateDisplay), with a session bus and a
// settings folder of its own (xfwm4 asks xfconf over D-Bus, and xfconf writes there). Waits
// until it manages the screen; ended by its PID, then its bus, when the object goes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "private_bus.hpp"

namespace voxtrell::test {

class PrivateWindowManager {
 public:
  PrivateWindowManager(const std::string& display, const std::filesystem::path& dir,
                       const std::vector<std::string>& argv);
  ~PrivateWindowManager();
  PrivateWindowManager(const PrivateWindowManager&) = delete;
  PrivateWindowManager& operator=(const PrivateWindowManager&) = delete;

  // empty once it manages the screen, else what went wrong
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  std::optional<PrivateBus> bus_;
  ChildProcess process_;
};

// True when a window manager runs on the display: the root window names its check window.
bool window_manager_runs(const std::string& display);

}  // namespace voxtrell::test
