#include "app_config.hpp"

#include "core/names.hpp"
#include "shell/assets.hpp"

namespace voxtrell::config {

shell::ShellConfig app_config() {
  shell::ShellConfig c;
  c.identity = {std::string(kProductName), std::string(kPackageName), std::string(kVersion),
                std::string(kMaker),       std::string(kDescription), std::string(kAppId)};

  // told during the set-up, which may run before the main page listens
  c.held_events = {std::string(kHotkeyFailedEvent), std::string(kWaylandSessionEvent)};

  shell::WindowConfig main;
  main.label = std::string(kMainWindow);
  main.page = "/index.html";
  main.title = std::string(kProductName);
  main.size = {380, 770};
  main.min_size = shell::Size{380, 500};
  main.centered = true;
  main.visible = true;
  main.focused = true;
  main.resizable = true;
  main.decorated = true;

  shell::WindowConfig overlay;
  overlay.label = std::string(kOverlayWindow);
  overlay.page = "/overlay.html";
  overlay.title = "";
  overlay.size = {380, 100};
  overlay.visible = false;
  overlay.focused = false;  // created unfocused: showing it never takes the keyboard
  overlay.resizable = false;
  overlay.decorated = false;
  // Only the page's panel is left: 320 x 56, centred, 16 px corners, in the panel's own colour.
  // A see-through window would let the software-rendered view pile each frame's half-transparent
  // pixels onto the last ones; an opaque one repaints cleanly.
  overlay.shaped_look = shell::ShapedLook{{30, 22, 320, 56, 16}, {28, 28, 30}};
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.above_fullscreen = true;
  // the panel is drawn to the 320 x 56 shape, at any font scale
  overlay.fixed_page_scale = true;

  c.windows = {main, overlay};
  c.assets = page_assets();
  for (const auto& icon : icon_assets())
    if (auto png = shell::decode_asset(icon)) c.window_icons.push_back(std::move(*png));
  return c;
}

}  // namespace voxtrell::config
