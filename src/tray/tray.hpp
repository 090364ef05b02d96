#pragma once
// The tray icon and its menu: the program's permanent sign, its second way to toggle a recording,
// the way back to the main window and the only way to end it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "common/result.hpp"

namespace voxtrell {

inline constexpr std::string_view kTrayTooltip = "Voxtrell - Bereit";

struct TrayMenuItem {
  std::string id;    // handed to the menu handler
  std::string text;  // shown
};

struct TrayConfig {
  std::string id;
  std::string title;
  std::string tooltip;
  RgbaImage image;
  std::vector<TrayMenuItem> items;
  // called on the main thread with the chosen item's id
  std::function<void(std::string_view id)> on_menu;
};

// A tray icon shown by the desktop; it lives until it is destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the image; callable from any thread. False (and the image kept) when the new one's
  // size does not match its pixels.
  virtual bool set_icon(const RgbaImage& image) = 0;
};

// The desktop's tray icon, defined by the platform backend (on Linux a StatusNotifierItem with a
// dbusmenu menu on the session bus, its D-Bus work on the default GLib main context; without a
// StatusNotifierWatcher a warning is logged and the item registers as soon as one appears). Call
// on the main thread. Fails when the item cannot be built (no session bus, export refused).
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config);

// The menu items, top to bottom.
std::vector<TrayMenuItem> tray_menu_items();

// Set-up step: the tray icon "main" with the idle image, the tooltip, the menu and
// on_tray_menu_event as its handler. The caller keeps the icon for the program's life.
Result<std::unique_ptr<TrayIcon>> create_tray(App& app, RgbaImage idle_image);

// A menu choice: "toggle" sends "toggle-recording", "show" shows and focuses "main", "quit" ends
// the program with exit code 0; any other id does nothing.
void on_tray_menu_event(App& app, std::string_view id);

}  // namespace voxtrell
