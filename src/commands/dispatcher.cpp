/*
 * Implements the command table and the dispatcher. handle checks the name, parses the JSON
 * arguments and passes them to invoke. invoke runs the command's dispatch hook on the calling
 * thread, then runs the body in place or hands it to the task runtime. call wraps handle with a
 * promise to wait for the reply.
 */
#include "commands/dispatcher.hpp"

#include <future>
#include <memory>

namespace voxtrell {

Error CommandArgs::invalid(std::string_view key, const std::string& reason) const {
  // For key "id" of delete_history_entry this gives "invalid args `id` for command
  // `delete_history_entry`: " followed by the reason.
  return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason};
}

void CommandTable::add(std::string name, CommandKind kind, CommandBody body, DispatchHook at_dispatch) {
  // Assignment, not insertion: a repeated name replaces the earlier command.
  commands_[std::move(name)] = Command{kind, std::move(body), std::move(at_dispatch)};
}

const Command* CommandTable::find(std::string_view name) const {
  // The transparent comparator lets a string_view look up names without building a string.
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {
Reply to_reply(Result<std::string> r) {
  if (r) return Reply{true, std::move(*r)};
  return Reply{false, r.error()};
}
}  // namespace

bool Dispatcher::invoke(App& app, std::string_view name, json::Value args, ReplyFn reply) const {
  const Command* cmd = table_.find(name);
  if (!cmd) return false;
  // The hook runs here, before any async body starts, so tickets follow the order calls arrive; a
  // command without a hook gets 0.
  const std::uint64_t ticket = cmd->at_dispatch ? cmd->at_dispatch(app) : 0;
  if (cmd->kind == CommandKind::Sync) {
    CommandArgs a(name, args, ticket);
    reply(to_reply(cmd->body(app, a)));
    return true;
  }
  // The task owns copies of the name and arguments, because the caller's view and value may be
  // gone when it runs; cmd points into the table, which must outlive the task.
  auto task = [&app, cmd, ticket, name = std::string(name), args = std::move(args), reply = std::move(reply)] {
    CommandArgs a(name, args, ticket);
    reply(to_reply(cmd->body(app, a)));
  };
  if (cmd->kind == CommandKind::AsyncLong) app.runtime().spawn_long(std::move(task));
  else app.runtime().spawn(std::move(task));
  return true;
}

void Dispatcher::handle(App& app, std::string_view name, std::string_view args_json, ReplyFn reply) const {
  if (!table_.find(name)) {
    reply(Reply{false, command_not_found(name)});
    return;
  }
  // Empty text counts as "{}", and text that fails to parse becomes an empty object, so missing
  // keys are refused key by key.
  auto parsed = json::parse(args_json.empty() ? "{}" : args_json);
  json::Value args = parsed ? std::move(*parsed) : json::Value::object();
  json::normalize_arguments(args);
  invoke(app, name, std::move(args), std::move(reply));
}

Reply Dispatcher::call(App& app, std::string_view name, std::string_view args_json) const {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto fut = promise->get_future();
  // The promise is shared because the reply may run later on another thread, after this frame's
  // locals would otherwise be gone.
  handle(app, name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
  return fut.get();
}

}  // namespace voxtrell
