#include "xsettings_manager.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// last: its macros (Bool, Status, None) would clash with the names above
#include <X11/Xlib.h>

namespace voxtrell::test {
namespace {

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);  // in this machine's byte order, which the first byte names
  out.insert(out.end(), b, b + 4);
}

}  // namespace

XSettingsManager::XSettingsManager(const std::string& display, double font_dpi) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  dpi_1024_ = static_cast<int>(std::lround(font_dpi * 1024));
  const int screen = DefaultScreen(dpy_);
  const Window root = RootWindow(dpy_, screen);
  window_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(dpy_, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
  if (XGetSelectionOwner(dpy_, selection) != 0) return;
  publish();  // before the selection is taken, so that a client that sees the owner finds the settings
  XSetSelectionOwner(dpy_, selection, window_, CurrentTime);
  if (XGetSelectionOwner(dpy_, selection) != window_) return;
  XClientMessageEvent m{};
  m.type = ClientMessage;
  m.window = root;
  m.message_type = XInternAtom(dpy_, "MANAGER", False);
  m.format = 32;
  m.data.l[0] = CurrentTime;
  m.data.l[1] = static_cast<long>(selection);
  m.data.l[2] = static_cast<long>(window_);
  XSendEvent(dpy_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&m));
  XSync(dpy_, False);
  ok_ = true;
}

XSettingsManager::~XSettingsManager() {
  if (!dpy_) return;
  if (window_) XDestroyWindow(dpy_, window_);  // gives up the selection
  XCloseDisplay(dpy_);
}

void XSettingsManager::set_font_dpi(double dpi) {
  if (!dpy_) return;
  dpi_1024_ = static_cast<int>(std::lround(dpi * 1024));
  publish();
}

// The settings property: byte order, serial, count, then each setting as type, name, the serial
// of its last change and its value.
void XSettingsManager::publish() {
  ++serial_;
  const std::string name = "Xft/DPI";
  std::vector<unsigned char> out;
  const std::uint16_t probe = 1;
  unsigned char low = 0;
  std::memcpy(&low, &probe, 1);
  out.push_back(low ? LSBFirst : MSBFirst);
  out.insert(out.end(), 3, 0);
  put32(out, serial_);
  put32(out, 1);
  out.push_back(0);  // an integer
  out.push_back(0);
  const std::uint16_t length = static_cast<std::uint16_t>(name.size());
  unsigned char l[2];
  std::memcpy(l, &length, 2);
  out.insert(out.end(), l, l + 2);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), (4 - name.size() % 4) % 4, 0);
  put32(out, serial_);
  put32(out, static_cast<std::uint32_t>(dpi_1024_));
  const Atom settings = XInternAtom(dpy_, "_XSETTINGS_SETTINGS", False);
  XChangeProperty(dpy_, window_, settings, settings, 8, PropModeReplace, out.data(), static_cast<int>(out.size()));
  XSync(dpy_, False);
}

}  // namespace voxtrell::test
