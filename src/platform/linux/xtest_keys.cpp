// The paste keys (Ctrl+V, or Shift+Insert) through the XTest extension, on a connection opened
// for this paste only, so the worker thread that pastes shares no Xlib state with the main thread.
#include "platform/linux/desktop_paste.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxtrell {

int xtest_send_keys(PasteChord chord) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  int event_base, error_base, major, minor;
  int accepted = 0;
  if (XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    const bool shift_insert = chord == PasteChord::ShiftInsert;
    const KeyCode modifier = XKeysymToKeycode(dpy, shift_insert ? XK_Shift_L : XK_Control_L);
    const KeyCode key = XKeysymToKeycode(dpy, shift_insert ? XK_Insert : XK_v);
    const struct {
      KeyCode key;
      Bool press;
    } events[] = {{modifier, True}, {key, True}, {key, False}, {modifier, False}};
    for (const auto& e : events)
      if (e.key != 0 && XTestFakeKeyEvent(dpy, e.key, e.press, CurrentTime)) ++accepted;
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return accepted;
}

}  // namespace voxtrell
