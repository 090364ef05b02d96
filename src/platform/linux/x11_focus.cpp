// Which process the focused X window belongs to, on a connection opened for this question only,
// so the worker thread that pastes shares no Xlib state with the main thread.
#include "platform/linux/desktop_paste.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace voxtrell {
namespace {

// The focused window may go away while we look at it: errors on our own connection only mean
// "not ours", everything else goes to the handler that was there before.
std::atomic<Display*> g_asking{nullptr};
XErrorHandler g_before = nullptr;

int ignore_own_errors(Display* d, XErrorEvent* e) {
  if (d == g_asking.load()) return 0;
  return g_before ? g_before(d, e) : 0;
}

std::optional<unsigned long> window_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
      Success)
    return std::nullopt;
  std::optional<unsigned long> pid;
  if (data && type == XA_CARDINAL && format == 32 && items == 1) pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

}  // namespace

bool x11_focus_is_own_window() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  g_asking = dpy;
  g_before = XSetErrorHandler(ignore_own_errors);

  bool ours = false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  const Window root = DefaultRootWindow(dpy);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  // the toplevel names its process; a focused child window is looked up through its parents
  for (Window w = focus; pid_atom != None && w != None && w != PointerRoot && w != root;) {
    if (auto pid = window_pid(dpy, w, pid_atom)) {
      ours = *pid == static_cast<unsigned long>(::getpid());
      break;
    }
    Window r = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }

  XSync(dpy, False);
  XSetErrorHandler(g_before);
  g_asking = nullptr;
  XCloseDisplay(dpy);
  return ours;
}

}  // namespace voxtrell
