#include "settings/data_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace voxtrell {

std::filesystem::path data_base_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share";
  return ".";
}

std::filesystem::path data_dir() {
  auto dir = data_base_dir() / "voxtrell";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path data_file_path(std::string_view name) { return data_dir() / name; }

}  // namespace voxtrell
