#pragma once
// The per-user data folder: $XDG_DATA_HOME/voxtrell, else $HOME/.local/share/voxtrell, else
// ./voxtrell. Every path is formed afresh and the folder is created on demand; a failure to
// create it does not stop the caller.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace voxtrell {

// A path in the data folder and what creating its folder gave. A failure does not stop the
// caller, who goes on with the path; a write that then finds no folder reports this error, the
// real reason (a read-only file system, say), instead of the folder that is missing.
struct DataPath {
  std::filesystem::path path;
  std::error_code folder_error;
};

std::filesystem::path data_base_dir();
// the data folder, created with its parents if missing
std::filesystem::path data_dir();
// `sub` inside the data folder, created with its parents if missing
DataPath data_sub_dir(std::string_view sub);
// a file directly in the data folder
DataPath data_file(std::string_view name);
std::filesystem::path data_file_path(std::string_view name);

}  // namespace voxtrell
