#pragma once
// The sources of the system theme on a Linux desktop: the desktop portal's colour scheme, then
// GNOME's gsettings key.
#include <optional>
#include <string>
#include <string_view>

namespace voxtrell {

// The portal's org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light,
// 0 states no preference (none: ask the next source).
std::optional<std::string> theme_from_portal_value(unsigned value);
// The output of `gsettings get org.gnome.desktop.interface color-scheme` ("'prefer-dark'\n").
std::optional<std::string> theme_from_gsettings_output(std::string_view out);

// The portal's value over the session bus; none when there is no bus, no portal or no value.
std::optional<unsigned> read_portal_color_scheme();

}  // namespace voxtrell
