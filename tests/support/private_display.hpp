#pragma once
// An X server of one test alone (Xvfb on a free display number, no TCP), for what would disturb
// the tests that share the test desktop's server, such as a switch of the keyboard layout, a
// fullscreen window or the desktop's font settings. Ended by its PID when the object goes.
#include <string>

#include "child_process.hpp"

namespace voxtrell::test {

class PrivateDisplay {
 public:
  // `screen`: Xvfb's size and depth of its one screen
  explicit PrivateDisplay(const std::string& screen = "640x480x24");
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // whether the server accepts connections; the reason otherwise
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // the display name for DISPLAY (":12")
  const std::string& name() const { return name_; }

 private:
  ChildProcess server_;
  std::string name_;
  std::string error_;
};

}  // namespace voxtrell::test
