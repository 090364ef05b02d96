#pragma once
// The per-user data folder: $XDG_DATA_HOME/voxtrell, else $HOME/.local/share/voxtrell, else
// ./voxtrell. Every path is formed afresh and the folder is created on demand (failures ignored).
#include <filesystem>
#include <string_view>

namespace voxtrell {

std::filesystem::path data_base_dir();
// the data folder, created with its parents if missing
std::filesystem::path data_dir();
// a file directly in the data folder
std::filesystem::path data_file_path(std::string_view name);

}  // namespace voxtrell
