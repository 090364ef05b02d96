#pragma once
// Which addresses our windows may show and which go to the default browser.
#include <string>
#include <string_view>

namespace voxtrell::shell {

inline constexpr std::string_view kScheme = "voxtrell";
inline constexpr std::string_view kOrigin = "voxtrell://localhost";

// "voxtrell://localhost/..." only: the pages that may use the bridge.
bool is_app_url(std::string_view url);
// "http://", "https://", "mailto:" and "tel:" (letters in any case, as browsers read schemes).
bool is_browser_url(std::string_view url);
// The page address of an asset path: "/index.html" -> "voxtrell://localhost/index.html".
std::string app_url(std::string_view asset_path);

}  // namespace voxtrell::shell
