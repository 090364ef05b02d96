#pragma once
// The contract between the native side and the pages, whatever web view shows them: the
// messages a page posts, the reply envelope it gets back, and the way work from any thread is
// carried to the main thread that owns the windows.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shell/shell.hpp"

namespace voxtrell::shell {

// A settled call's envelope: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(bool ok, const std::string& text);
// The message's own reply when its answer comes later.
inline constexpr const char* kPendingReply = "{\"pending\":true}";

// One message a page posted through the bridge.
struct PageMessage {
  std::string kind;  // "invoke" or "open"
  std::string cmd;   // invoke: the command's name
  std::string args;  // invoke: the arguments' JSON text
  std::string url;   // open: the address
  std::string load;  // the page load's id (32 hex digits)
  std::string call;  // the call's number in that load
};

// Takes a later answer's script (settle_script) to the window the message came from; called
// from any thread, at most once.
using LaterFn = std::function<void(std::string script)>;

// Answers one message and gives the text of the message's own reply (valid UTF-8). That reply is given while
// WebKit hands the message over, in its own script context; WebKit may release that context
// soon after, so nothing may answer in it later. An answer that comes while the message is
// handled travels in that reply; a later one, from any thread, goes to `later` as the script
// that settles the page's call, and the reply says kPendingReply.
// Only pages served from our own scheme may post; "invoke" goes to the invoke hook, "open" to the
// browser opener (true when it opened the address).
std::string answer_page_message(std::string_view label, bool from_own_page, const PageMessage& message,
                                const Hooks& hooks, const std::function<bool(const std::string& url)>& open_in_browser,
                                LaterFn later);

// Work carried to the main thread. The backend hands its way of queueing a call on its loop;
// calls queued once the loop has ended are dropped.
class MainThreadCalls {
 public:
  using Schedule = std::function<void(std::function<void()>)>;
  explicit MainThreadCalls(Schedule schedule) : schedule_(std::move(schedule)) {}

  // the thread that runs the loop (the one that calls this)
  void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }

  // Queues fn on the main loop (dropped once the loop has ended).
  void post(std::function<void()> fn);
  // Runs fn on the main thread and waits for it; false when the loop ended before it ran.
  bool run_sync(std::function<void()> fn);
  // The loop has ended: waiting callers return, later calls are dropped.
  void stop();

 private:
  Schedule schedule_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace voxtrell::shell
