#include "commands/commands.hpp"
#include "commands/theme.hpp"
#include "hotkey/hotkey.hpp"
#include "settings/settings.hpp"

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
    const std::string& old_hotkey = old.hotkey;
    const bool hotkey_changed = old_hotkey != next->hotkey;
    {
      // the file is written while the lock is held, so saves never overlap
      std::lock_guard lock(state.settings_mutex);
      state.settings = *next;
      if (auto st = save_settings_file(*next); !st) return make_error(st.error());
    }
    // a failed write leaves the registration alone
    if (hotkey_changed) apply_hotkey_change(app, old_hotkey, next->hotkey);
    if (old.theme != next->theme) follow_theme(app, next->theme);
    return reply_null();
  });
}

}  // namespace voxtrell
