#pragma once
// The command dispatcher: a table of named commands, argument decoding with its exact refusals,
// synchronous bodies run in place and asynchronous ones as tasks of the task runtime.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace voxtrell {

// A reply: the JSON text of the value, or the error text.
struct Reply {
  bool ok = false;
  std::string value;
};
using ReplyFn = std::function<void(Reply)>;

// Sync bodies answer on the dispatching thread, Async ones on a worker of the task runtime,
// AsyncLong ones (those that wait for the network or a transcription) on a thread of their own,
// so that they never keep a worker from the short commands and the timers.
enum class CommandKind { Sync, Async, AsyncLong };

// The page arguments of one call, decoded key by key.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const json::Value& args, std::uint64_t ticket = 0)
      : command_(command), args_(args), ticket_(ticket) {}

  // The value of `key` converted by `reader`, or the "invalid args" refusal.
  template <class Reader>
  auto get(std::string_view key, Reader reader) const -> decltype(reader(std::declval<const json::Value&>())) {
    const json::Value* v = args_.is_object() ? args_.find(key) : nullptr;
    if (v == nullptr)
      return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    auto r = reader(*v);
    if (!r) return invalid(key, r.error());
    return r;
  }

  std::string_view command() const { return command_; }
  // what the command's at_dispatch gave when the call was received
  std::uint64_t ticket() const { return ticket_; }

 private:
  Error invalid(std::string_view key, const std::string& reason) const;
  std::string_view command_;
  const json::Value& args_;
  std::uint64_t ticket_;
};

// A body returns the reply's JSON text or the error text.
using CommandBody = std::function<Result<std::string>(App& app, const CommandArgs& args)>;

// Runs on the dispatching thread when the call is received, before an async body is started.
using DispatchHook = std::function<std::uint64_t(App& app)>;

struct Command {
  CommandKind kind = CommandKind::Sync;
  CommandBody body;
  DispatchHook at_dispatch;
};

class CommandTable {
 public:
  void add(std::string name, CommandKind kind, CommandBody body, DispatchHook at_dispatch = {});
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

std::string command_not_found(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(CommandTable table) : table_(std::move(table)) {}

  // False when the name is no command (nothing runs). Sync bodies answer before this returns;
  // async ones answer from a task.
  bool invoke(App& app, std::string_view name, json::Value args, ReplyFn reply) const;

  // The shell's entry: arguments as JSON text; an unknown name is answered with
  // "Command {} not found".
  void handle(App& app, std::string_view name, std::string_view args_json, ReplyFn reply) const;

  // Calls and waits for the reply (tests and tools; never on the main loop).
  Reply call(App& app, std::string_view name, std::string_view args_json = "{}") const;

  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
};

// null as a reply value
inline Result<std::string> reply_null() { return std::string("null"); }
inline Result<std::string> reply_status(const Status& st) {
  if (!st) return make_error(st.error());
  return reply_null();
}

}  // namespace voxtrell
