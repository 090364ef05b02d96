#pragma once
// The theme setting outside the page: the system's light or dark theme, defined by the platform
// backend (on Linux: the desktop portal's colour scheme, then GNOME's gsettings key, else
// "light"), and the toolkit's own lists and menus following the page's palette.
#include <functional>
#include <string>
#include <string_view>

namespace voxtrell {

class App;

// "dark" or "light"; blocks while the desktop answers.
std::string detect_system_theme();

// Whether the theme setting gives the page its dark palette: "dark", or "system" while
// `system_theme` answers "dark"; any other text is light, as the page reads it.
bool is_dark_theme(std::string_view theme, const std::function<std::string()>& system_theme);

// Sets the toolkit's dark preference by the theme setting. For "system" the query waits on the
// desktop, so it runs on the task runtime; of calls that overlap, the last one's answer stays.
void follow_theme(App& app, std::string theme, std::function<std::string()> system_theme = detect_system_theme);

}  // namespace voxtrell
