/*
 * Works out the per-user data folder from the environment and creates folders on demand. Each path
 * is returned together with the error that creating its folder gave, if any.
 */
#include "settings/data_dir.hpp"

#include <cstdlib>

namespace voxtrell {
namespace {

std::filesystem::path data_folder() { return data_base_dir() / "voxtrell"; }

DataPath make_folder(std::filesystem::path dir) {
  std::error_code ec;
  // The error_code overload does not throw, and a folder that already exists is not an error. A
  // failure goes back in DataPath instead of stopping the caller.
  std::filesystem::create_directories(dir, ec);
  return {std::move(dir), ec};
}

}  // namespace

std::filesystem::path data_base_dir() {
  // A variable that is set but empty is treated like an unset one.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share";
  return ".";
}

std::filesystem::path data_dir() { return make_folder(data_folder()).path; }

DataPath data_sub_dir(std::string_view sub) { return make_folder(data_folder() / sub); }

DataPath data_file(std::string_view name) {
  auto dir = make_folder(data_folder());
  return {dir.path / name, dir.folder_error};
}

std::filesystem::path data_file_path(std::string_view name) { return data_file(name).path; }

}  // namespace voxtrell
