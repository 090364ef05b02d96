/*
 * Fills one table with the commands of every subsystem; add assigns by name, so a later
 * registration replaces an earlier one.
 */
#include "commands/commands.hpp"

namespace voxtrell {

CommandTable build_command_table() {
  CommandTable t;
  register_settings_commands(t);
  register_history_commands(t);
  register_model_commands(t);
  register_dictionary_commands(t);
  register_window_commands(t);
  register_audio_commands(t);
  register_network_commands(t);
  register_dictation_commands(t);
  return t;
}

}  // namespace voxtrell
