/*
 * Each function opens its own connection to the X server named by DISPLAY and closes it before
 * returning. HeldKeyGrab is the exception: it keeps its connection, and with it its grab, until
 * destruction. Grabs are probed through try_grab, which turns the server's asynchronous error into
 * a return value.
 */
#include "x_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace voxtrell::test {
namespace {

// X errors of the probe's own connection
int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
  if (g_x_error == 0) g_x_error = e->error_code;
  return 0;
}

// Grabs on `dpy`; the X error code (BadAccess when another client holds it), 0 when it holds.
int try_grab(Display* dpy, unsigned code, unsigned modifiers) {
  // X reports the grab error asynchronously. The temporary handler records only the first error
  // code, and XSync waits for the server's reply so that the error has arrived before the previous
  // handler is restored.
  g_x_error = 0;
  XErrorHandler previous = XSetErrorHandler(record_x_error);
  XGrabKey(dpy, static_cast<int>(code), modifiers, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  const int error = g_x_error;
  XSetErrorHandler(previous);
  return error;
}

unsigned code_on(Display* dpy, const std::string& keysym) {
  const KeySym sym = XStringToKeysym(keysym.c_str());
  // XKeysymToKeycode gives 0 when no key in the current mapping produces the keysym, the same
  // result as an unknown name.
  return sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
}

}  // namespace

unsigned key_code(const std::string& keysym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  const unsigned code = code_on(dpy, keysym);
  XCloseDisplay(dpy);
  return code;
}

bool key_grabbed_elsewhere(unsigned code, unsigned modifiers) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || code == 0) {
    if (dpy) XCloseDisplay(dpy);
    return false;
  }
  const int error = try_grab(dpy, code, modifiers);
  XCloseDisplay(dpy);  // frees the grab when it was taken
  // Only BadAccess means another client's grab. Any other error, or a grab that succeeded, gives
  // false.
  return error == BadAccess;
}

bool key_grabbed_elsewhere(const std::string& keysym, unsigned modifiers) {
  return key_grabbed_elsewhere(key_code(keysym), modifiers);
}

HeldKeyGrab::HeldKeyGrab(unsigned code, unsigned modifiers) {
  Display* dpy = XOpenDisplay(nullptr);
  dpy_ = dpy;
  // The connection is kept even when the grab fails; held_ then stays false.
  if (dpy && code != 0) held_ = try_grab(dpy, code, modifiers) == 0;
}

HeldKeyGrab::HeldKeyGrab(const std::string& keysym, unsigned modifiers) : HeldKeyGrab(key_code(keysym), modifiers) {}

HeldKeyGrab::~HeldKeyGrab() {
  // closing the connection frees its grabs
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

bool press_key_code(unsigned code, const std::vector<unsigned>& held) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  bool ok = code != 0;
  // Each call sits left of &&, so every modifier is pressed, and below released, even after a
  // failure. The key itself is sent only if code is nonzero and all presses succeeded.
  for (unsigned m : held) ok = XTestFakeKeyEvent(dpy, m, True, CurrentTime) && ok;
  ok = ok && XTestFakeKeyEvent(dpy, code, True, CurrentTime) && XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  for (auto m = held.rbegin(); m != held.rend(); ++m) ok = XTestFakeKeyEvent(dpy, *m, False, CurrentTime) && ok;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace voxtrell::test
