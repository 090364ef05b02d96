/*
 * Lists the downloadable speech models and maps a model name to its file in the data folder's
 * "models" subfolder. It reports which models are present, as JSON for the page, and deletes a
 * model's file. Status and deletion both go through model_file_path, so they agree on where a
 * model lives.
 */
#include "transcribe/catalogue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace voxtrell {

std::vector<ModelInfo> model_catalogue() {
  auto entry = [](const char* name, std::uint64_t mb, const char* description) {
    // Each entry's url is kModelHub followed by "ggml-<name>.bin", the same file name model_file
    // builds, and every entry starts as not downloaded.
    return ModelInfo{name, mb, description, std::string(kModelHub) + "ggml-" + name + ".bin", false};
  };
  return {
      entry("tiny", 75, "Schnellstes Modell, niedrigste Genauigkeit"),
      entry("base", 142, "Gutes Verhältnis von Geschwindigkeit und Genauigkeit"),
      entry("small", 466, "Hohe Genauigkeit, mittlere Geschwindigkeit"),
      entry("medium", 1500, "Sehr hohe Genauigkeit, langsamer"),
      entry("large-v3-turbo", 1600, "Beste Genauigkeit, benötigt viel RAM"),
  };
}

const ModelInfo* find_catalogue_model(std::string_view name) {
  // The catalogue is built once, on the first call, so the returned pointers stay valid for the
  // rest of the run; an unknown name gives nullptr.
  static const auto catalogue = model_catalogue();
  for (const auto& m : catalogue)
    if (m.name == name) return &m;
  return nullptr;
}

std::filesystem::path models_dir() { return data_sub_dir("models").path; }

DataPath model_file(std::string_view name) {
  auto dir = data_sub_dir("models");
  // data_sub_dir's folder_error travels beside the path, so callers get both from one lookup.
  return {dir.path / ("ggml-" + std::string(name) + ".bin"), dir.folder_error};
}

std::filesystem::path model_file_path(std::string_view name) { return model_file(name).path; }

// The lossy conversion gives valid UTF-8 for the JSON even when the file name's bytes are not.
std::string path_text(const std::filesystem::path& path) { return utf8::to_valid_lossy(path.native()); }

ModelStatus model_status(const AppSettings& settings) {
  ModelStatus st;
  st.available_models = model_catalogue();
  for (auto& m : st.available_models) m.downloaded = files::exists(model_file_path(m.name));
  st.current_model = settings.model;
  // The current model is looked up by its file alone, so a name outside the catalogue still gets a
  // path and a downloaded flag.
  const auto path = model_file_path(settings.model);
  st.is_downloaded = files::exists(path);
  st.model_path = path_text(path);
  return st;
}

std::string model_status_to_json(const ModelStatus& st) {
  json::Writer w;
  w.begin_object();
  w.key("current_model").value(st.current_model);
  w.key("is_downloaded").value(st.is_downloaded);
  w.key("model_path").value(st.model_path);
  w.key("available_models").begin_array();
  for (const auto& m : st.available_models) {
    w.begin_object();
    w.key("name").value(m.name);
    w.key("size_mb").value(m.size_mb);
    w.key("description").value(m.description);
    w.key("url").value(m.url);
    w.key("downloaded").value(m.downloaded);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string unknown_model_error(std::string_view name) { return "Unbekanntes Modell: " + std::string(name); }

Status delete_model_file(std::string_view name) {
  // Only catalogue names reach the path built below, so the name cannot point at any other file.
  if (!find_catalogue_model(name)) return make_error(unknown_model_error(name));
  const auto path = model_file_path(name);
  // A missing file counts as deleted, so a repeated delete succeeds.
  if (!files::exists(path)) return ok_status();
  // a folder in the file's place is not removed: unlink refuses it
  if (::unlink(path.c_str()) != 0) return make_error(files::os_error(errno));
  log::get(log::kTranscribe)->info("Modell {} gelöscht", name);
  return ok_status();
}

}  // namespace voxtrell
