/*
 * Implements the App interface by passing window, event, notification and monitor calls to the
 * shell. It also owns the program's state, task runtime, tray icon and hotkey service. Tray image
 * changes go through a map of handlers, one per id, guarded by a mutex. This lets the level task
 * on the runtime repaint while set-up registers handlers.
 */
#include "shell_app.hpp"

namespace voxtrell {

ShellApp::ShellApp(shell::Shell& shell, AppSettings settings) : shell_(shell), state_(std::move(settings)) {}
// Shutdown runs in the body, before any member is destroyed, so the runtime stops while the state
// and tray handlers its tasks may use still exist.
ShellApp::~ShellApp() { runtime_.shutdown(); }

void ShellApp::emit_all(std::string_view event, const std::string& payload_json) {
  shell_.emit(std::nullopt, event, payload_json);
}

void ShellApp::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
  shell_.emit(label, event, payload_json);
}

bool ShellApp::has_window(std::string_view label) { return shell_.has_window(label); }
bool ShellApp::show_window(std::string_view label) { return shell_.show_window(label); }
bool ShellApp::hide_window(std::string_view label) { return shell_.hide_window(label); }
bool ShellApp::focus_window(std::string_view label) { return shell_.focus_window(label); }
bool ShellApp::set_window_position(std::string_view label, double x, double y) {
  return shell_.set_window_position(label, x, y);
}
bool ShellApp::set_always_on_top(std::string_view label, bool on_top) {
  return shell_.set_always_on_top(label, on_top);
}

bool ShellApp::is_window_visible(std::string_view label) { return shell_.is_window_visible(label); }
void ShellApp::notify(std::string_view body) { shell_.notify(std::string(body)); }

std::optional<std::vector<Monitor>> ShellApp::monitors() {
  auto list = shell_.monitors();
  if (!list) return std::nullopt;
  std::vector<Monitor> out;
  for (auto& m : *list) out.push_back({std::move(m.name), m.x, m.y, m.width, m.height, m.scale_factor});
  return out;
}

bool ShellApp::set_tray_icon(std::string_view id, const RgbaImage& image) {
  TrayImageFn fn;
  {
    std::lock_guard lock(tray_mutex_);
    auto it = tray_.find(id);
    // An id with no registered handler reports failure instead of painting.
    if (it == tray_.end()) return false;
    fn = it->second;
  }
  return fn(image);
}

void ShellApp::set_tray_image_handler(std::string id, TrayImageFn fn) {
  std::lock_guard lock(tray_mutex_);
  tray_[std::move(id)] = std::move(fn);
}

void ShellApp::keep_tray(std::unique_ptr<TrayIcon> tray) {
  TrayIcon* icon = tray.get();
  tray_icon_ = std::move(tray);
  // The handler keeps a raw pointer, which stays valid because tray_icon_ holds the icon for as
  // long as the ShellApp lives.
  set_tray_image_handler(std::string(kTrayId), [icon](const RgbaImage& image) { return icon->set_icon(image); });
}

void ShellApp::exit(int code) { shell_.exit(code); }

}  // namespace voxtrell
