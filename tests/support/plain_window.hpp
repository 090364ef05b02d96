#pragma once
// A plain window of one colour on the test desktop, managed by the window manager like any
// application's: something to take the focus from the program, or to lie beneath its overlay.
#include <string>

typedef struct _XDisplay Display;

namespace voxtrell::test {

class PlainWindow {
 public:
  // Asks for this place and size (the window manager may add its frame around them); white by
  // default. id() is empty when the display cannot be opened.
  PlainWindow(int x, int y, int width, int height, unsigned long rgb = 0xFFFFFF);
  ~PlainWindow();
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;

  // the X window id in decimal, as xdotool prints it
  const std::string& id() const { return id_; }

 private:
  Display* dpy_ = nullptr;
  unsigned long window_ = 0;
  std::string id_;
};

}  // namespace voxtrell::test
