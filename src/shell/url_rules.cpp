/*
 * Sorts addresses into bridge pages and those for the default browser, and builds page addresses
 * from asset paths.
 */
#include "shell/url_rules.hpp"

#include <cctype>

namespace voxtrell::shell {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // The prefix must be lower case, because only s is folded.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

bool is_app_url(std::string_view url) {
  // the path must follow the host at once, so "voxtrell://localhost.evil/" is no match
  return url.starts_with(kOrigin) && url.size() > kOrigin.size() && url[kOrigin.size()] == '/';
}

bool is_browser_url(std::string_view url) {
  for (std::string_view p : {"http://", "https://", "mailto:", "tel:"})
    if (starts_with_nocase(url, p)) return true;
  return false;
}

std::string app_url(std::string_view asset_path) {
  std::string u(kOrigin);
  if (!asset_path.starts_with('/')) u += '/';
  u += asset_path;
  return u;
}

}  // namespace voxtrell::shell
