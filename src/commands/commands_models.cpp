/*
 * Registers the model and dictionary commands; get_model_status runs on a worker of the task
 * runtime, and the others run on the dispatching thread.
 */
#include "commands/commands.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/dictionary.hpp"

namespace voxtrell {

void register_model_commands(CommandTable& t) {
  t.add("get_model_status", CommandKind::Async, [](App& app, const CommandArgs&) -> Result<std::string> {
    // The status is built from a copy of the settings, so the settings stay unlocked while it is
    // built.
    return model_status_to_json(model_status(app.state().copy_settings()));
  });
  t.add("delete_model", CommandKind::Sync, [](App& app, const CommandArgs& args) -> Result<std::string> {
    // The name is required, and its absence is refused before any model is looked up.
    auto name = args.get("modelName", json::read_string);
    if (!name) return std::move(name).take_error();
    // the running dictation would lose its speech
    if (find_catalogue_model(*name) && app.state().is_model_in_use(*name))
      return make_error("Modell wird gerade verwendet");
    // A name not found in the catalogue skips the in-use check and goes straight to deletion.
    return reply_status(delete_model_file(*name));
  });
}

void register_dictionary_commands(CommandTable& t) {
  t.add("get_dictionary", CommandKind::Sync,
        [](App&, const CommandArgs&) -> Result<std::string> { return dictionary_to_json(load_dictionary()); });
  t.add("save_dictionary", CommandKind::Sync, [](App&, const CommandArgs& args) -> Result<std::string> {
    // The whole dictionary must decode through read_dictionary, or nothing is saved.
    auto dict = args.get("dict", read_dictionary);
    if (!dict) return std::move(dict).take_error();
    return reply_status(save_dictionary_file(*dict));
  });
}

}  // namespace voxtrell
