#pragma once
// Registration of the commands, one function per subsystem.
#include <string>

#include "commands/dispatcher.hpp"
#include "dictation/pipeline.hpp"

namespace voxtrell {

void register_settings_commands(CommandTable& table);
void register_history_commands(CommandTable& table);
void register_model_commands(CommandTable& table);
void register_dictionary_commands(CommandTable& table);
void register_window_commands(CommandTable& table);
void register_audio_commands(CommandTable& table);
void register_network_commands(CommandTable& table);
// the Ollama commands against another server (tests)
void register_network_commands(CommandTable& table, std::string ollama_url);
void register_dictation_commands(CommandTable& table);
// stop_recording with other steps than the real ones (tests, benchmarks)
void register_dictation_commands(CommandTable& table, DictationSteps steps);

// The dispatch hook of the capture commands: their place in the capture order.
inline std::uint64_t take_capture_ticket(App& app) { return app.state().capture_order.take(); }

// every command the program answers
CommandTable build_command_table();

}  // namespace voxtrell
