#include <string>

#include "commands/commands.hpp"
#include "common/log.hpp"
#include "dictation/windows.hpp"
#include "ollama/ollama_client.hpp"
#include "transcribe/model_download.hpp"

namespace voxtrell {
namespace {

// A download or a pull runs for minutes, and the user often closes the main window meanwhile:
// its page's notice would be gone unseen, so the failure is also logged and, while the window is
// not shown, told as a desktop notification with the page's text.
Status told_if_failed(App& app, Status st, std::string_view target, std::string_view what, std::string page_text) {
  if (st) return st;
  log::get(target)->warn("{}: {}", what, st.error());
  notify_unless_main_visible(app, page_text + st.error());
  return st;
}

}  // namespace

// All four wait for the network, a pull for up to half an hour: each runs on a thread of its own.
void register_network_commands(CommandTable& t, std::string ollama_url) {
  t.add("download_model", CommandKind::AsyncLong, [](App& app, const CommandArgs& args) -> Result<std::string> {
    auto name = args.get("modelName", json::read_string);
    if (!name) return std::move(name).take_error();
    auto st = download_model(
        app.runtime(), [&app](std::string_view event, const std::string& payload) { app.emit_all(event, payload); },
        *name);
    return reply_status(told_if_failed(app, std::move(st), log::kTranscribe,
                                       "Download des Modells '" + *name + "' fehlgeschlagen", "Fehler beim Herunterladen: "));
  });
  t.add("check_ollama_status", CommandKind::AsyncLong, [ollama_url](App&, const CommandArgs&) -> Result<std::string> {
    return ollama::ollama_status_to_json(ollama::check_ollama_status(ollama_url));
  });
  t.add("pull_ollama_model", CommandKind::AsyncLong,
        [ollama_url](App& app, const CommandArgs& args) -> Result<std::string> {
          auto name = args.get("modelName", json::read_string);
          if (!name) return std::move(name).take_error();
          auto st = ollama::pull_ollama_model(ollama_url, *name, [&app](std::uint32_t percent) {
            app.emit_all(kOllamaPullProgressEvent, std::to_string(percent));
          });
          return reply_status(told_if_failed(app, std::move(st), log::kOllama,
                                             "Ollama-Modell '" + *name + "' konnte nicht geladen werden", ""));
        });
  t.add("delete_ollama_model", CommandKind::AsyncLong,
        [ollama_url](App&, const CommandArgs& args) -> Result<std::string> {
          auto name = args.get("modelName", json::read_string);
          if (!name) return std::move(name).take_error();
          return reply_status(ollama::delete_ollama_model(ollama_url, *name));
        });
}

void register_network_commands(CommandTable& t) { register_network_commands(t, ollama::ollama_base_url()); }

}  // namespace voxtrell
