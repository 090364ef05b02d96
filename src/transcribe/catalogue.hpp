#pragma once
// The five downloadable speech models, their files and their status.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "settings/data_dir.hpp"
#include "settings/settings.hpp"

namespace voxtrell {

inline constexpr std::string_view kModelHub = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

struct ModelInfo {
  std::string name;
  std::uint64_t size_mb = 0;
  std::string description;
  std::string url;
  bool downloaded = false;
};

struct ModelStatus {
  std::string current_model;
  bool is_downloaded = false;
  std::string model_path;
  std::vector<ModelInfo> available_models;
};

std::vector<ModelInfo> model_catalogue();
// the catalogue entry with exactly this name, or null
const ModelInfo* find_catalogue_model(std::string_view name);
std::filesystem::path models_dir();
// models/ggml-{name}.bin; the name is used exactly as given
std::filesystem::path model_file_path(std::string_view name);
// the same, with what creating the folder models gave (for a write into it)
DataPath model_file(std::string_view name);
// A path as UTF-8 text with unconvertible bytes replaced: for display only (replies, log lines,
// notices). It may name another file, so files are always opened by the path itself.
std::string path_text(const std::filesystem::path& path);

ModelStatus model_status(const AppSettings& settings);
std::string model_status_to_json(const ModelStatus& status);
Status delete_model_file(std::string_view name);
std::string unknown_model_error(std::string_view name);

}  // namespace voxtrell
