#pragma once
// The settings manager of one display, as a desktop's settings daemon is one (GNOME's "Large
// Text" goes through it): it tells every GTK program there the font resolution, Xft/DPI, and
// tells them again when it changes. Only for a display of the test's own: the selection it
// takes is the whole display's.
#include <string>

typedef struct _XDisplay Display;

namespace voxtrell::test {

class XSettingsManager {
 public:
  XSettingsManager(const std::string& display, double font_dpi);
  ~XSettingsManager();
  XSettingsManager(const XSettingsManager&) = delete;
  XSettingsManager& operator=(const XSettingsManager&) = delete;

  // false when the display cannot be opened or another manager holds the selection
  bool ok() const { return ok_; }
  void set_font_dpi(double dpi);

 private:
  void publish();

  Display* dpy_ = nullptr;
  unsigned long window_ = 0;
  bool ok_ = false;
  unsigned serial_ = 0;
  int dpi_1024_ = 0;  // in 1024ths of a dot per inch, as GTK reads it
};

}  // namespace voxtrell::test
