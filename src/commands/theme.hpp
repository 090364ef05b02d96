#pragma once
// The system's light or dark theme for the main page, defined by the platform backend (on Linux:
// the desktop portal's colour scheme, then GNOME's gsettings key, else "light").
#include <string>

namespace voxtrell {

// "dark" or "light"; blocks while the desktop answers.
std::string detect_system_theme();

}  // namespace voxtrell
