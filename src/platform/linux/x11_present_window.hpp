#pragma once
// The X11 side of the shell, kept apart because Xlib's macros (Status, Bool) clash with ours.
#include <gtk/gtk.h>

namespace voxtrell::shell {

// Raises and focuses the window. On X11 it uses the server's current time, so the window
// manager's focus-stealing rule lets a window of ours be activated from the tray or a hotkey.
void present_window(GtkWindow* window);

}  // namespace voxtrell::shell
