#pragma once
// A toplevel window with a child window filling it, on the test desktop: each with a WM_CLASS of
// its own or none, and the focus on either, as a toolkit hands it to its own focus window.
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace voxtrell::test {

struct WmClass {
  const char* instance;
  const char* class_name;
};

class NestedWindow {
 public:
  // the toplevel names this process as its owner (_NET_WM_PID) when top_names_us is set
  NestedWindow(std::optional<WmClass> top, std::optional<WmClass> child, bool top_names_us);
  ~NestedWindow();
  NestedWindow(const NestedWindow&) = delete;
  NestedWindow& operator=(const NestedWindow&) = delete;

  // The window manager gives the toplevel the focus, then, when asked, it goes straight to the
  // child; empty, or why not.
  std::string focus(bool on_child);
  // the focus is still where focus() put it
  bool holds_focus(bool on_child);

 private:
  bool viewable();
  unsigned long focused();

  Display* dpy_ = nullptr;
  unsigned long top_ = 0;
  unsigned long child_ = 0;
};

}  // namespace voxtrell::test
