/*
 * Converts AppSettings to and from JSON and stores the record in settings.json in the data folder.
 * read_settings is the one reader: every key is optional, a missing key keeps the field's default,
 * and the first key with a wrong type fails the whole read. load_settings and save_settings_file
 * take a file-wide lock. Loading gives the defaults only when the file is absent and passes read
 * and parse errors on, while saving checks the existing file through files::keep_unreadable before
 * writing atomically.
 */
#include "settings/settings.hpp"

#include <mutex>

#include "common/files.hpp"
#include "common/log.hpp"
#include "settings/data_dir.hpp"

namespace voxtrell {

namespace {
constexpr std::string_view kSettingsFile = "settings.json";
}  // namespace

std::filesystem::path settings_path() { return data_file_path(kSettingsFile); }

// The key order here fixes the text of both the compact and the pretty form; the reader does not
// depend on that order.
void write_settings(json::Writer& w, const AppSettings& s) {
  w.begin_object();
  w.key("model").value(s.model);
  w.key("language").value(s.language);
  w.key("hotkey").value(s.hotkey);
  w.key("ui_language").value(s.ui_language);
  w.key("theme").value(s.theme);
  w.key("max_duration_secs").value(s.max_duration_secs);
  w.key("auto_paste").value(s.auto_paste);
  w.key("ollama_enabled").value(s.ollama_enabled);
  w.key("ollama_model").value(s.ollama_model);
  w.key("tone_filter").value(s.tone_filter);
  w.key("audio_device").value(s.audio_device);
  w.key("overlay_monitor").value(s.overlay_monitor);
  w.end_object();
}

std::string settings_to_json(const AppSettings& s) {
  json::Writer w;
  write_settings(w, s);
  return w.take();
}

std::string settings_to_pretty_json(const AppSettings& s) {
  json::Writer w(true);
  write_settings(w, s);
  return w.take();
}

namespace {

// One lock around each read and each save of the file, as for the history.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

template <class T, class Reader>
Status read_field(const json::ObjectReader& obj, std::string_view key, T& field, Reader reader) {
  auto v = obj.optional(key);
  if (!v) return std::move(v).take_error();
  // A null pointer means the key is absent, but a key that is present with the wrong type still
  // fails in the reader.
  if (*v == nullptr) return ok_status();  // missing: the default stays
  auto r = reader(**v);
  if (!r) return std::move(r).take_error();
  field = std::move(*r);
  return ok_status();
}

}  // namespace

Result<AppSettings> read_settings(const json::Value& v) {
  auto obj = json::ObjectReader::open(v, "struct AppSettings");
  if (!obj) return std::move(obj).take_error();
  AppSettings s;  // every missing key keeps the default of a fresh record
  Status st = ok_status();
  // Once st holds an error, the later fields are skipped, so the error returned is the one for the
  // first failing key.
  auto field = [&](std::string_view key, auto& f, auto reader) {
    if (st) st = read_field(*obj, key, f, reader);
  };
  field("model", s.model, json::read_string);
  field("language", s.language, json::read_string);
  field("hotkey", s.hotkey, json::read_string);
  field("ui_language", s.ui_language, json::read_string);
  field("theme", s.theme, json::read_string);
  field("max_duration_secs", s.max_duration_secs, json::read_u32);
  field("auto_paste", s.auto_paste, json::read_bool);
  field("ollama_enabled", s.ollama_enabled, json::read_bool);
  field("ollama_model", s.ollama_model, json::read_string);
  field("tone_filter", s.tone_filter, json::read_bool);
  field("audio_device", s.audio_device, json::read_string);
  field("overlay_monitor", s.overlay_monitor, json::read_i32);
  if (!st) return std::move(st).take_error();
  return s;
}

Result<AppSettings> parse_settings(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::move(v).take_error();
  return read_settings(*v);
}

Result<AppSettings> load_settings() {
  const auto path = settings_path();
  auto logger = log::get(log::kSettings);
  // The existence check and the read both happen under the lock, so a save in this process cannot
  // come between them.
  std::lock_guard lock(file_mutex());
  // Only a missing file gives the defaults; an unreadable or invalid file returns an error, so the
  // caller can tell these cases apart.
  if (!files::exists(path)) {
    logger->info("Keine Einstellungsdatei gefunden, verwende Standardwerte");
    return AppSettings{};
  }
  auto text = files::read_stored_text(path, log::kSettings, "Standardwerte");
  if (!text) return std::move(text).take_error();
  auto s = parse_settings(*text);
  // A parse error is returned as it is, and the "loaded" log line is not written.
  if (!s) return s;
  logger->info("Einstellungen geladen von {}", path.string());
  return s;
}

Status save_settings_file(const AppSettings& settings) {
  // The error from creating the folder goes on to write_atomic, so a failed write can name the
  // real cause.
  const auto [path, folder_error] = data_file(kSettingsFile);
  std::lock_guard lock(file_mutex());
  // The existing file is parsed as a check; when keep_unreadable reports failure, the save stops
  // with that status and nothing is written.
  if (auto kept = files::keep_unreadable(path, [](std::string_view t) { return parse_settings(t).ok(); }); !kept)
    return kept;
  // A failed write returns its status, and nothing is logged.
  if (auto st = files::write_atomic(path, settings_to_pretty_json(settings), folder_error); !st) return st;
  log::get(log::kSettings)->info("Einstellungen gespeichert in {}", path.string());
  return ok_status();
}

}  // namespace voxtrell
