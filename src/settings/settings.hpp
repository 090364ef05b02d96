#pragma once
// The user's settings record and its file settings.json.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace voxtrell {

struct AppSettings {
  std::string model = "base";
  std::string language = "de";
  std::string hotkey = "ctrl+space";
  std::string ui_language = "de";
  std::string theme = "system";
  std::uint32_t max_duration_secs = 300;
  bool auto_paste = true;
  bool ollama_enabled = false;
  std::string ollama_model = "llama3.2";
  bool tone_filter = false;
  std::string audio_device;
  std::int32_t overlay_monitor = -1;

  bool operator==(const AppSettings&) const = default;
};

std::filesystem::path settings_path();
// Missing file: the defaults. A read or parse error is returned.
Result<AppSettings> load_settings();
Status save_settings_file(const AppSettings& settings);

// compact form, the reply of get_settings
std::string settings_to_json(const AppSettings& settings);
// the two-space pretty form of the file
std::string settings_to_pretty_json(const AppSettings& settings);
void write_settings(json::Writer& w, const AppSettings& settings);
// The record reader shared by the file and the command argument.
Result<AppSettings> read_settings(const json::Value& v);
// parse + read_settings for the file's text
Result<AppSettings> parse_settings(std::string_view text);

}  // namespace voxtrell
