/*
 * Registers the history and statistics commands, all synchronous, which turn the stored files into
 * JSON replies or statuses.
 */
#include "commands/commands.hpp"
#include "settings/history.hpp"
#include "settings/stats.hpp"

namespace voxtrell {

void register_history_commands(CommandTable& t) {
  t.add("get_history", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return history_to_json(load_history()); });
  t.add("delete_history_entry", CommandKind::Sync, [](App&, const CommandArgs& args) -> Result<std::string> {
    // A missing id, or one that read_u64 refuses, is returned as the invalid args refusal before
    // anything is removed.
    auto id = args.get("id", json::read_u64);
    if (!id) return std::move(id).take_error();
    // A failed removal becomes the reply's error, and success replies null.
    return reply_status(remove_history_entry(*id));
  });
  t.add("clear_history", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return reply_status(clear_history_file()); });
  t.add("get_stats", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return stats_to_json(get_stats()); });
}

}  // namespace voxtrell
