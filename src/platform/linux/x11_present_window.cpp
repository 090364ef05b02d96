/*
 * Chooses between presenting with the X server's timestamp and GTK's plain presenting, depending
 * on the window's backend.
 */
#include "platform/linux/x11_present_window.hpp"

#include <gdk/gdkx.h>

namespace voxtrell::shell {

void present_window(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  // A window not yet realized has no GdkWindow, and other GDK backends have no X server time, so
  // both fall back to plain presenting.
  if (gw && GDK_IS_X11_WINDOW(gw)) gtk_window_present_with_time(window, gdk_x11_get_server_time(gw));
  else gtk_window_present(window);
}

}  // namespace voxtrell::shell
