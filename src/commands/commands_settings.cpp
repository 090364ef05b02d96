#include "commands/commands.hpp"
#include "commands/theme.hpp"
#include "hotkey/hotkey.hpp"
#include "settings/settings.hpp"

#include <optional>

namespace voxtrell {

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", CommandKind::Sync, [](App& app, const CommandArgs&) -> Result<std::string> {
    return settings_to_json(app.state().copy_settings());
  });

  t.add("save_settings", CommandKind::Sync, [](App& app, const CommandArgs& args) -> Result<std::string> {
    auto next = args.get("newSettings", read_settings);
    if (!next) return std::move(next).take_error();
    auto& state = app.state();
    const AppSettings old = state.copy_settings();
    // a hotkey that cannot be registered is refused before anything changes
    std::optional<HotkeyChange> hotkey_change;
    if (old.hotkey != next->hotkey) {
      auto change = begin_hotkey_change(app, next->hotkey);
      if (!change) return std::move(change).take_error();
      hotkey_change.emplace(std::move(*change));
    }
    {
      // the file is written while the lock is held, so saves never overlap; the record in use
      // stays what the file holds
      std::lock_guard lock(state.settings_mutex);
      if (auto st = save_settings_file(*next); !st) {
        if (hotkey_change) hotkey_change->undo();
        return make_error(st.error());
      }
      state.settings = *next;
    }
    if (hotkey_change) hotkey_change->finish();
    if (old.theme != next->theme) follow_theme(app, next->theme);
    return reply_null();
  });
}

}  // namespace voxtrell
