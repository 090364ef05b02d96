/*
 * Builds the tray icon with its three-item menu and routes menu choices to the application.
 * "toggle" sends an event to every window, "show" raises and focuses the main window if it exists,
 * and "quit" exits with code 0.
 */
#include "tray/tray.hpp"

#include "common/log.hpp"

namespace voxtrell {

std::vector<TrayMenuItem> tray_menu_items() {
  return {{"toggle", "Aufnahme starten"}, {"show", "Einstellungen"}, {"quit", "Beenden"}};
}

Result<std::unique_ptr<TrayIcon>> create_tray(App& app, RgbaImage idle_image) {
  TrayConfig config;
  config.id = std::string(kTrayId);
  config.title = "Voxtrell";
  config.tooltip = std::string(kTrayTooltip);
  config.image = std::move(idle_image);
  config.items = tray_menu_items();
  // The handler holds app by reference, so app must outlive the tray icon.
  config.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  return create_tray_icon(std::move(config));
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "toggle") {
    app.emit_all(kToggleRecordingEvent, "null");
  } else if (id == "show") {
    // Without a main window the choice does nothing.
    if (!app.has_window(kMainWindow)) return;
    app.show_window(kMainWindow);
    app.focus_window(kMainWindow);
  } else if (id == "quit") {
    log::get(log::kCore)->info("App wird beendet");
    app.exit(0);
  }
}

}  // namespace voxtrell
