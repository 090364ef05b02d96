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
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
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
};

}  // namespace voxtrell::shell
