/*
 * Places, shows and hides the program's windows through the App handle. show_overlay reads the
 * overlay_monitor setting, picks a monitor, converts its physical geometry to logical units and
 * moves the overlay there before showing it. When the monitor list cannot be read or is empty, the
 * overlay keeps its old place but is still shown and told its state.
 */
#include "dictation/windows.hpp"

#include "common/json.hpp"

namespace voxtrell {

std::optional<Monitor> choose_overlay_monitor(const std::vector<Monitor>& monitors, std::int32_t index) {
  if (monitors.empty()) return std::nullopt;
  // The sign test comes first, so the cast to size_t cannot turn a negative index into a large one
  // that passes the bound.
  if (index >= 0 && static_cast<std::size_t>(index) < monitors.size()) return monitors[index];
  return monitors.front();
}

// Physical geometry is divided by the scale factor to get logical units: x 0, width 3840, height
// 2160 at scale 2 gives x = (1920 - 380) / 2 = 770 and y = 1080 - 100 - 24 = 956.
LogicalPoint overlay_position(const Monitor& m) {
  const double s = m.scale_factor;
  return {m.x / s + (m.width / s - kOverlayWidth) / 2, m.y / s + m.height / s - kOverlayHeight - kOverlayBottomGap};
}

void show_overlay(App& app) {
  if (!app.has_window(kOverlayWindow)) return;
  const auto index = app.state().copy_settings().overlay_monitor;
  if (auto list = app.monitors()) {
    if (auto m = choose_overlay_monitor(*list, index)) {
      const auto p = overlay_position(*m);
      app.set_window_position(kOverlayWindow, p.x, p.y);
    }
  }
  app.show_window(kOverlayWindow);
  app.set_always_on_top(kOverlayWindow, true);
  app.emit_to(kOverlayWindow, kOverlayStateEvent, json::quote("recording"));
}

void hide_overlay(App& app) {
  if (app.has_window(kOverlayWindow)) app.hide_window(kOverlayWindow);
}

void notify_unless_main_visible(App& app, std::string_view text) {
  if (!app.is_window_visible(kMainWindow)) app.notify(text);
}

bool on_window_event(App& app, std::string_view label, WindowEventKind event) {
  if (event != WindowEventKind::CloseRequested) return false;
  app.hide_window(label);
  return true;
}

std::string monitors_to_json(const std::optional<std::vector<Monitor>>& monitors) {
  json::Writer w;
  w.begin_array();
  if (monitors) {
    for (std::size_t i = 0; i < monitors->size(); ++i) {
      const auto& m = (*monitors)[i];
      w.begin_object();
      w.key("height").value(m.height);
      w.key("id").value(static_cast<std::uint64_t>(i));
      // An unnamed monitor gets a one-based label, so the second becomes "Monitor 2", while its id
      // stays the zero-based list position.
      w.key("name").value(m.name.empty() ? "Monitor " + std::to_string(i + 1) : m.name);
      w.key("width").value(m.width);
      w.key("x").value(m.x);
      w.key("y").value(m.y);
      w.end_object();
    }
  }
  w.end_array();
  return w.take();
}

}  // namespace voxtrell
