#include "commands/commands.hpp"
#include "commands/theme.hpp"
#include "dictation/windows.hpp"
#include "common/json.hpp"

namespace voxtrell {

void register_window_commands(CommandTable& t) {
  t.add("list_monitors", CommandKind::Sync,
        [](App& app, const CommandArgs&) -> Result<std::string> { return monitors_to_json(app.monitors()); });
  // the main page picks its Ollama install hint by this name
  t.add("get_platform", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return json::quote("linux"); });
  t.add("detect_system_theme", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return json::quote(detect_system_theme()); });
}

}  // namespace voxtrell
