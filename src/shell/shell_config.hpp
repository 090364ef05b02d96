#pragma once
// What the shell needs to know before it runs: the windows with their options and the page assets.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxtrell::shell {

// One built-in page asset, stored as a brotli stream (a file that does not shrink is kept in
// brotli's uncompressed form, so its bytes appear unchanged inside the stream).
struct EmbeddedAsset {
  const char* path;  // absolute, "/index.html"
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
  bool stored_uncompressed;
};

struct Size {
  int width = 0;
  int height = 0;
};

// A rectangle with rounded corners, in a window's logical pixels.
struct RoundedRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int radius = 0;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// A window cut to a rounded panel and drawn on the panel's colour: every pixel left is opaque,
// so it looks the same with and without a compositing manager, and what lies beneath shows
// around the panel.
struct ShapedLook {
  RoundedRect shape;
  Rgb background;
};

struct WindowConfig {
  std::string label;
  std::string page;  // asset path, "/index.html"
  std::string title;
  Size size;
  std::optional<Size> min_size;
  bool centered = false;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorated = true;
  std::optional<ShapedLook> shaped_look;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Above every window, a focused fullscreen one too: the window manager keeps a focused
  // fullscreen window above all it manages, keep-above ones included, so this window stays
  // outside its management. It is placed and raised by the shell alone and never focused.
  bool above_fullscreen = false;
  // The page keeps one CSS pixel per logical pixel at every font scale of the desktop (which
  // would otherwise zoom it): for a window whose size and shape are fixed.
  bool fixed_page_scale = false;
};

struct Identity {
  std::string product_name;
  std::string package_name;
  std::string version;
  std::string maker;
  std::string description;
  std::string app_id;  // reverse-domain form
};

struct ShellConfig {
  Identity identity;
  std::vector<WindowConfig> windows;  // created in this order
  std::span<const EmbeddedAsset> assets;
  // PNG files of the window icon, smallest first
  std::vector<std::string> window_icons;
  // Events a page may be sent before its own scripts listen (the set-up can run before the
  // main page's module has): the latest payload is handed to a listener that comes later.
  std::vector<std::string> held_events;
};

}  // namespace voxtrell::shell
