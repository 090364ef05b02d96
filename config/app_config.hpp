#pragma once
// The fixed application configuration: identity, the two windows and the built-in assets.
#include <span>
#include <string_view>

#include "shell/shell_config.hpp"

namespace voxtrell::config {

inline constexpr std::string_view kProductName = "Voxtrell";
inline constexpr std::string_view kPackageName = "voxtrell";
// the project version of the build (CMakeLists.txt)
inline constexpr std::string_view kVersion = VOXTRELL_VERSION;
inline constexpr std::string_view kMaker = "tarnwelde";
inline constexpr std::string_view kDescription = "Lokale Spracherkennung - Keine Cloud, keine Kompromisse";
inline constexpr std::string_view kAppId = "de.tarnwelde.voxtrell";

// the built pages (ui/dist, written by the page build)
std::span<const shell::EmbeddedAsset> page_assets();
// the window icon images, 16 x 16 first
std::span<const shell::EmbeddedAsset> icon_assets();

shell::ShellConfig app_config();

}  // namespace voxtrell::config
