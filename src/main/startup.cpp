#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "commands/commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/theme.hpp"
#include "hotkey/hotkey.hpp"
#include "tray/tray.hpp"
#include "tray/tray_image.hpp"
#include "dictation/windows.hpp"
#include "app_config.hpp"
#include "common/log.hpp"
#include "settings/settings.hpp"
#include "transcribe/model_download.hpp"
#include "shell/shell.hpp"
#include "shell_app.hpp"

namespace voxtrell {

Status app_setup(ShellApp& app) {
  // 1. the tray icon "main" and its menu; without it the program could not be ended
  auto tray = create_tray(app, idle_tray_icon());
  if (!tray) return std::move(tray).take_error();
  app.keep_tray(std::move(*tray));

  // 2. the global hotkey from the `hotkey` setting; a failure is only logged
  app.keep_hotkeys(create_hotkey_service());
  register_startup_hotkey(app);

  // 3. the stored text, also when a fallback combination was registered
  log::get(log::kCore)->info("Voxtrell gestartet. Hotkey: {}", app.state().copy_settings().hotkey);

  // Under Wayland the program is an X11 client of XWayland: a key pressed in a Wayland
  // application never reaches its grab, and its keys reach no Wayland window. Told once, as a
  // hotkey that failed is.
  if (is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"))) {
    log::get(log::kCore)->warn(
        "Wayland-Sitzung erkannt: Hotkey und Einfügen erreichen nur X11-Anwendungen (XWayland); für alle "
        "Anwendungen wird eine X11-Sitzung gebraucht");
    app.emit_to(kMainWindow, kWaylandSessionEvent, "null");
    notify_unless_main_visible(app, kWaylandSessionText);
  }

  // 4. the toolkit's lists (a select's open list) in the page's palette; the system theme query
  // runs off the main thread
  follow_theme(app, app.state().copy_settings().theme);
  return ok_status();
}

bool is_wayland_session(const char* session_type, const char* wayland_display) {
  return (session_type && std::string_view(session_type) == "wayland") || (wayland_display && *wayland_display);
}

// A desktop may have no tray host, so a later start is the way back to a closed main window.
void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
}

int run(int argc, char** argv) {
  log::init();

  shell::Shell shell;

  // services, in this order: single instance, global hotkeys (the hotkey service registers its
  // combination in app_setup), desktop notifications (failures the main window would not show),
  // the browser opener
  ShellApp* app_ptr = nullptr;
  shell.add_single_instance([&app_ptr](const shell::Handover& h) {
    if (app_ptr) on_second_instance(*app_ptr, h.args, h.cwd);
  });
  // A later start hands over before it reads or creates anything of its own.
  std::vector<std::string> args(argv, argv + argc);
  auto role = shell.claim_instance(args);
  if (!role) {
    std::fprintf(stderr, "%s\n", role.error().c_str());
    return 1;
  }
  if (*role == shell::InstanceRole::kHandedOver) return 0;
  shell.add_notifications();
  shell.add_opener();

  // an unreadable or broken settings file gives the defaults (with a warning only when it is no
  // regular file); the file stays as it is
  auto loaded = load_settings();
  AppSettings settings = loaded ? std::move(*loaded) : AppSettings{};

  // a download that the last run did not finish leaves its temporary file (up to 1.6 GB)
  remove_leftover_downloads();

  ShellApp app(shell, std::move(settings));
  app_ptr = &app;

  Dispatcher dispatcher(build_command_table());
  shell::Hooks hooks;
  hooks.setup = [&app] { return app_setup(app); };
  hooks.invoke = [&app, &dispatcher](std::string_view, std::string_view command, std::string_view args,
                                     shell::ReplyFn reply) {
    dispatcher.handle(app, command, args, [reply = std::move(reply)](Reply r) { reply(r.ok, std::move(r.value)); });
  };
  hooks.window_event = [&app](std::string_view label, shell::WindowEvent ev) {
    return on_window_event(app, label,
                           ev == shell::WindowEvent::CloseRequested ? WindowEventKind::CloseRequested
                                                                    : WindowEventKind::Other);
  };

  const auto config = config::app_config();
  auto code = shell.run(config, std::move(hooks), args);
  if (!code) {
    std::fprintf(stderr, "Fehler beim Starten der Anwendung: %s\n", code.error().c_str());
    return 101;
  }
  // Nothing is left to save: every change was written when it was made. Tasks still running
  // (a transcription, a capture) end with the process instead of holding up its end.
  std::fflush(nullptr);
  std::_Exit(*code);
}

}  // namespace voxtrell
