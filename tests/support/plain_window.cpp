/*
 * Opens a display connection of its own and allocates the nearest colour to rgb. It creates a
 * borderless top-level window filled with that colour and asks the window manager to keep its
 * place and size and to give it the input focus. It then maps the window and records its id as
 * decimal text; the destructor destroys the window and closes the connection.
 */
#include "plain_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace voxtrell::test {

PlainWindow::PlainWindow(int x, int y, int width, int height, unsigned long rgb) {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  const int screen = DefaultScreen(dpy_);
  XColor colour{};
  // Each 8-bit channel is scaled to X's 16 bits by 257, so 0xFF becomes 0xFFFF and 0x80 becomes
  // 0x8080.
  colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
  colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
  colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  // XAllocColor sets pixel to the nearest colour the colormap offers, and that pixel serves as
  // both border and background.
  XAllocColor(dpy_, DefaultColormap(dpy_, screen), &colour);
  window_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, colour.pixel, colour.pixel);
  // the place and size are the user's own, so the window manager keeps them
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = width;
  size.height = height;
  XSetWMNormalHints(dpy_, window_, &size);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy_, window_, &hints);
  XStoreName(dpy_, window_, "voxtrell-test-plain");
  XMapWindow(dpy_, window_);
  // The sync comes before id_ is set, so the server has created and mapped the window by the time
  // a test uses the id.
  XSync(dpy_, False);
  id_ = std::to_string(window_);
}

PlainWindow::~PlainWindow() {
  if (!dpy_) return;
  if (window_) XDestroyWindow(dpy_, window_);
  XCloseDisplay(dpy_);
}

}  // namespace voxtrell::test
