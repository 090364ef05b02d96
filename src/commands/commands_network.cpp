#include <string>

#include "commands/commands.hpp"
#include "ollama/ollama_client.hpp"
#include "transcribe/model_download.hpp"

namespace voxtrell {

void register_network_commands(CommandTable& t) {
  t.add("download_model", CommandKind::Async, [](App& app, const CommandArgs& args) -> Result<std::string> {
    auto name = args.get("modelName", json::read_string);
    if (!name) return std::move(name).take_error();
    return reply_status(download_model(
        app.runtime(), [&app](std::string_view event, const std::string& payload) { app.emit_all(event, payload); },
        *name));
  });
  t.add("check_ollama_status", CommandKind::Async, [](App&, const CommandArgs&) -> Result<std::string> {
    return ollama::ollama_status_to_json(ollama::check_ollama_status(ollama::OLLAMA_BASE_URL));
  });
  t.add("pull_ollama_model", CommandKind::Async, [](App& app, const CommandArgs& args) -> Result<std::string> {
    auto name = args.get("modelName", json::read_string);
    if (!name) return std::move(name).take_error();
    return reply_status(ollama::pull_ollama_model(ollama::OLLAMA_BASE_URL, *name, [&app](std::uint32_t percent) {
      app.emit_all(kOllamaPullProgressEvent, std::to_string(percent));
    }));
  });
  t.add("delete_ollama_model", CommandKind::Async, [](App&, const CommandArgs& args) -> Result<std::string> {
    auto name = args.get("modelName", json::read_string);
    if (!name) return std::move(name).take_error();
    return reply_status(ollama::delete_ollama_model(ollama::OLLAMA_BASE_URL, *name));
  });
}

}  // namespace voxtrell
