/*
 * Registers the asynchronous "stop_recording" command: it runs the dictation with the real steps,
 * built once, and returns the text quoted as JSON or passes the error on.
 */
#include "app/commands.hpp"
#include "app/pipeline.hpp"
#include "common/json.hpp"

namespace voxtrell {

void register_dictation_commands(CommandTable& t) {
  t.add("stop_recording", CommandKind::Async, [](App& app, const CommandArgs&) -> Result<std::string> {
    static const DictationSteps steps = real_dictation_steps();
    auto text = run_dictation(app, steps);
    if (!text) return std::move(text).take_error();
    return json::quote(*text);
  });
}

}  // namespace voxtrell
