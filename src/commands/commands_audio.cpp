#include "commands/commands.hpp"
#include "dictation/recording.hpp"
#include "audio/devices.hpp"

namespace voxtrell {

void register_audio_commands(CommandTable& t) {
  t.add(
      "start_recording", CommandKind::Async,
      [](App& app, const CommandArgs& args) -> Result<std::string> {
        CaptureOrder::Turn turn(app.state().capture_order, args.ticket());
        return reply_status(start_recording(app));
      },
      take_capture_ticket);
  t.add(
      "cancel_recording", CommandKind::Async,
      [](App& app, const CommandArgs& args) -> Result<std::string> {
        CaptureOrder::Turn turn(app.state().capture_order, args.ticket());
        cancel_recording(app);
        return reply_null();
      },
      take_capture_ticket);
  t.add("is_recording", CommandKind::Sync, [](App& app, const CommandArgs&) -> Result<std::string> {
    return std::string(app.state().is_capture_running() ? "true" : "false");
  });
  // A sound server that stops answering holds the listing up to its 10 s limit: never on the
  // main loop, and never on a worker the short commands need.
  t.add("list_audio_devices", CommandKind::AsyncLong, [](App&, const CommandArgs&) -> Result<std::string> {
    return audio_devices_to_json(list_input_devices());
  });
}

}  // namespace voxtrell
