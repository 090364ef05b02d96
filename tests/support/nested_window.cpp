/*
 * Builds a toplevel X window with a child window covering it on a display connection of its own,
 * gives each the WM_CLASS asked for and, when asked, gives the toplevel this process's
 * _NET_WM_PID, then maps and syncs both. focus() waits for the window manager to show the toplevel
 * and activates it through xdotool. It then waits for the focus to land there and, when asked,
 * moves the focus on to the child. holds_focus() compares the current X input focus with the
 * window chosen.
 */
#include "nested_window.hpp"

// before Xlib, whose macros (Status, Bool) would hide our names
#include "common/process.hpp"
#include "test_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <string>

namespace voxtrell::test {
namespace {

// XClassHint's fields are non-const char pointers, hence the casts; the hint is only read while
// the property is set.
void set_class(Display* dpy, Window w, const WmClass& c) {
  XClassHint hint{const_cast<char*>(c.instance), const_cast<char*>(c.class_name)};
  XSetClassHint(dpy, w, &hint);
}

}  // namespace

NestedWindow::NestedWindow(std::optional<WmClass> top, std::optional<WmClass> child, bool top_names_us) {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  // The toplevel is 300x120 at 40,40 with a white background, and the child sits at 0,0 with the
  // same size, so it covers the toplevel wholly.
  top_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 40, 40, 300, 120, 0, 0, 0xFFFFFF);
  child_ = XCreateSimpleWindow(dpy_, top_, 0, 0, 300, 120, 0, 0, 0xFFFFFF);
  XWMHints hints{};
  // InputHint with input set to True asks the window manager to give the toplevel the keyboard
  // focus when it activates it.
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy_, top_, &hints);
  XStoreName(dpy_, top_, "voxtrell-test-nested");
  if (top) set_class(dpy_, top_, *top);
  if (child) set_class(dpy_, child_, *child);
  if (top_names_us) {
    // _NET_WM_PID is a 32-bit CARDINAL, but Xlib takes format-32 data as an array of long, hence
    // unsigned long rather than a 32-bit type.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(dpy_, top_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  // The child is mapped first so both become viewable together once the toplevel maps. XSync makes
  // the server hold both windows before the constructor returns.
  XMapWindow(dpy_, child_);
  XMapWindow(dpy_, top_);
  XSync(dpy_, False);
}

NestedWindow::~NestedWindow() {
  if (!dpy_) return;
  XDestroyWindow(dpy_, top_);
  XCloseDisplay(dpy_);
}

std::string NestedWindow::focus(bool on_child) {
  if (!dpy_) return "no display";
  if (!wait_until([&] { return viewable(); })) return "the window manager never showed the window";
  (void)process::run({"xdotool", "windowactivate", std::to_string(top_)});
  if (!wait_until([&] { return focused() == top_; })) return "the window manager never gave the window the focus";
  // the window manager may hand its focus to the toplevel once more after the activation: ask
  // again until the child holds it
  if (on_child && !wait_until([&] {
        // RevertToParent sends the focus back to the toplevel if the child goes away. XSync makes
        // the following XGetInputFocus see this request.
        XSetInputFocus(dpy_, child_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        return focused() == child_;
      }))
    return "the child window did not take the focus";
  // An empty string means success; each failure names the step that did not happen.
  return "";
}

bool NestedWindow::holds_focus(bool on_child) { return focused() == (on_child ? child_ : top_); }

bool NestedWindow::viewable() {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy_, top_, &a) && a.map_state == IsViewable;
}

// This is the raw id of the focus window, which may also be a special value such as None or
// PointerRoot that matches neither window.
unsigned long NestedWindow::focused() {
  Window w = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &w, &revert);
  return w;
}

}  // namespace voxtrell::test
