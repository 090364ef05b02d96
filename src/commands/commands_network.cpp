#include <string>

#include "commands/commands.hpp"
#include "ollama/ollama_client.hpp"
#include "transcribe/model_download.hpp"

namespace voxtrell {

// All four wait for the network, a pull for up to half an hour: each runs on a thread of its own.
void register_network_commands(CommandTable& t, std::string ollama_url) {
  t.add("download_model", CommandKind::AsyncLong, [](App& app, const CommandArgs& args) -> Result<std::string> {
    auto name = args.get("modelName", json::read_string);
    if (!name) return std::move(name).take_error();
    return reply_status(download_model(
        app.runtime(), [&app](std::string_view event, const std::string& payload) { app.emit_all(event, payload); },
        *name));
  });
  t.add("check_ollama_status", CommandKind::AsyncLong, [ollama_url](App&, const CommandArgs&) -> Result<std::string> {
    return ollama::ollama_status_to_json(ollama::check_ollama_status(ollama_url));
  });
  t.add("pull_ollama_model", CommandKind::AsyncLong,
        [ollama_url](App& app, const CommandArgs& args) -> Result<std::string> {
          auto name = args.get("modelName", json::read_string);
          if (!name) return std::move(name).take_error();
          return reply_status(ollama::pull_ollama_model(ollama_url, *name, [&app](std::uint32_t percent) {
            app.emit_all(kOllamaPullProgressEvent, std::to_string(percent));
          }));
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
