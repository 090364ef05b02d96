#pragma once
// The application handle: what commands and tasks may ask of the running program. It is usable
// from any thread; the shell carries window, tray and event operations to the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/names.hpp"
#include "shell/task_runtime.hpp"

namespace voxtrell {

// One monitor in physical pixels.
struct Monitor {
  std::string name;  // may be empty
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

class HotkeyService;

class App {
 public:
  virtual ~App() = default;

  virtual AppState& state() = 0;
  virtual TaskRuntime& runtime() = 0;

  // Events carry a JSON payload; a failure to deliver is ignored by every sender.
  virtual void emit_all(std::string_view event, const std::string& payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) = 0;

  // Window operations by label; false when the window is missing or the operation failed.
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  // position in logical units
  virtual bool set_window_position(std::string_view label, double x, double y) = 0;
  virtual bool set_always_on_top(std::string_view label, bool on_top) = 0;
  // shown on the screen: mapped and not minimised
  virtual bool is_window_visible(std::string_view label) = 0;
  // none when the monitors cannot be read
  virtual std::optional<std::vector<Monitor>> monitors() = 0;

  // Replaces the image of the tray icon with this id; false when it failed.
  virtual bool set_tray_icon(std::string_view id, const RgbaImage& image) = 0;

  // The desktop toolkit's own lists and menus (a select's open list) in the dark or the light
  // variant of its theme, so they match the page's palette. Calls take effect in their order.
  virtual void set_dark_preference(bool) {}

  // The global hotkey service (main thread only); none when the desktop offers none.
  virtual HotkeyService* hotkeys() { return nullptr; }
  // Why there is no hotkey service: the error of its creation.
  virtual std::string hotkey_service_error() { return {}; }

  // A desktop notification with the product name as its summary; not waited for. Without a
  // notification service it is dropped (the service says so once in the log).
  virtual void notify(std::string_view body) = 0;

  // Ends the program with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace voxtrell
