/*
 * Registers stop_recording, which runs the dictation steps on a thread of its own inside the
 * capture order and answers with the text as a JSON string.
 */
#include "commands/commands.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/windows.hpp"
#include "common/json.hpp"

namespace voxtrell {

void register_dictation_commands(CommandTable& t, DictationSteps steps) {
  // waits for the transcription and the clean-up: on a thread of its own
  t.add("stop_recording", CommandKind::AsyncLong,
        [steps = std::move(steps)](App& app, const CommandArgs& args) -> Result<std::string> {
          // The turn comes from the ticket that take_capture_ticket drew at dispatch, and
          // run_dictation is given it.
          CaptureOrder::Turn turn(app.state().capture_order, args.ticket());
          auto text = run_dictation(app, steps, &turn);
          if (!text) {
            // The user is notified unless the main window is visible, and the same text becomes
            // the reply's error.
            notify_unless_main_visible(app, text.error());
            return std::move(text).take_error();
          }
          return json::quote(*text);
        },
        take_capture_ticket);
}

void register_dictation_commands(CommandTable& t) { register_dictation_commands(t, real_dictation_steps()); }

}  // namespace voxtrell
