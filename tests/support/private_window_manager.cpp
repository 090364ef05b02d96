#include "private_window_manager.hpp"

#include <chrono>
#include <map>

#include "test_support.hpp"

// last: its macros (Bool, Status, None) would clash with the names above
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace voxtrell::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool window_manager_runs(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                        &count, &rest, &data) == Success &&
                     type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return found;
}

PrivateWindowManager::PrivateWindowManager(const std::string& display, const fs::path& dir,
                                           const std::vector<std::string>& argv) {
  fs::create_directories(dir / "config");
  // the bus starts the services the window manager asks for with this environment
  std::map<std::string, std::string> env{
      {"DISPLAY", display}, {"XDG_CONFIG_HOME", (dir / "config").string()}, {"NO_AT_BRIDGE", "1"}};
  bus_.emplace(dir, env);
  if (!bus_->ok()) {
    error_ = "no session bus for the window manager";
    return;
  }
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  const fs::path log = dir / "window-manager.log";
  process_ = ChildProcess(argv, environment_with(env), ChildIo{.out = log.string(), .err_to_out = true});
  // a busy machine starts one within seconds; the limit only keeps a broken one from hanging the test
  if (!wait_until([&] { return window_manager_runs(display) || !process_.alive(); }, 20s) || !process_.alive())
    error_ = argv.front() + " does not manage the screen within 20 s: " + read_file(log);
}

PrivateWindowManager::~PrivateWindowManager() {
  process_.end(std::chrono::seconds(5));
  bus_.reset();
}

}  // namespace voxtrell::test
