/*
 * Answers messages posted by a page, and runs work on the main thread for other threads.
 * answer_page_message checks the page's origin and the load and call ids, then hands the message
 * to the invoke hook or the browser opener. It returns the reply envelope when the answer came
 * during that call, and the pending reply otherwise; a later answer goes out through `later` as a
 * settle script. MainThreadCalls passes functions to its scheduler, and run_sync waits for one to
 * finish unless stop() ends the wait before that function has started.
 */
#include "shell/page_contract.hpp"

#include <memory>
#include <optional>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "shell/bridge_script.hpp"

namespace voxtrell::shell {
namespace {

// A call carried to the main thread whose caller waits for it.
struct SyncCall {
  std::function<void()> fn;
  // Set under m_ just before fn runs; once it is set, stop() no longer releases the waiter, which
  // then waits for done.
  bool running = false;
  bool done = false;
  // Set by a waiter that gave up, so a run that comes later skips fn.
  bool cancelled = false;
};

}  // namespace

std::string reply_envelope(bool ok, const std::string& text) {
  // An empty success text becomes null; any other text must already be JSON, since it is placed
  // unquoted. Ok with "3" gives {"ok":true,"value":3}.
  if (ok) return "{\"ok\":true,\"value\":" + (text.empty() ? std::string("null") : text) + "}";
  return "{\"ok\":false,\"error\":" + json::quote(text) + "}";
}

namespace {

bool hex_id(std::string_view s) {
  // Exactly 32 lowercase hex digits, the form the page's LOAD id takes from 16 random bytes.
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool call_number(std::string_view s) {
  // A decimal with no leading zero and at most 15 digits, so the value stays below 2^53.
  return !s.empty() && s.size() <= 15 && s[0] != '0' && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One message's answer: kept for the message's own reply while the message is handled, sent
// through `later` once it is not.
struct CallState {
  std::mutex m;
  // True while answer_page_message is still dispatching; an answer given during that time is kept
  // in now.
  bool handling = true;
  std::optional<std::string> now;
};

}  // namespace

std::string answer_page_message(std::string_view label, bool from_own_page, const PageMessage& message,
                                const Hooks& hooks, const std::function<bool(const std::string& url)>& open_in_browser,
                                LaterFn later) {
  // only pages served from our own scheme get the bridge
  if (!from_own_page) return reply_envelope(false, "Befehle stehen nur den eigenen Seiten des Programms offen");
  if (!hex_id(message.load) || !call_number(message.call)) return reply_envelope(false, "unbekannte Nachricht");

  auto state = std::make_shared<CallState>();
  ReplyFn answer = [state, later = std::move(later), load = message.load, call = message.call](bool ok,
                                                                                             std::string text) {
    std::string envelope = reply_envelope(ok, text);
    {
      std::lock_guard lock(state->m);
      // Taking the lock here and again where handling is cleared makes the switch atomic. An
      // answer from another thread therefore becomes either the direct reply or a settle script,
      // and is never lost between the two.
      if (state->handling) {
        state->now = std::move(envelope);
        return;
      }
    }
    later(settle_script(load, call, envelope));
  };
  if (message.kind == "invoke") {
    if (hooks.invoke) hooks.invoke(label, message.cmd, message.args, answer);
    else answer(false, "Command " + message.cmd + " not found");
  } else if (message.kind == "open") {
    if (open_in_browser(message.url)) answer(true, "null");
    else answer(false, "Diese Adresse wird nicht im Browser geöffnet: " + message.url);
  } else {
    answer(false, "unbekannte Nachricht");
  }
  // handling is cleared under the same lock, so any answer after this point goes out through
  // later.
  std::lock_guard lock(state->m);
  state->handling = false;
  // the web view reads the reply as UTF-8; a broken byte in an error text must not lose it
  return state->now ? utf8::to_valid_lossy(*state->now) : std::string(kPendingReply);
}

void MainThreadCalls::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_);
    // After stop, posted functions are dropped without running.
    if (stopped_) return;
  }
  schedule_(std::move(fn));
}

bool MainThreadCalls::run_sync(std::function<void()> fn) {
  // On the main thread the function runs inline, because waiting for a posted call would block the
  // very thread that has to run it.
  if (on_main()) {
    fn();
    return true;
  }
  auto call = std::make_shared<SyncCall>();
  call->fn = std::move(fn);
  post([this, call] {
    {
      std::lock_guard lock(m_);
      // A waiter that stop released has already marked the call cancelled, so it is skipped here.
      if (call->cancelled) return;
      call->running = true;
    }
    call->fn();
    std::lock_guard lock(m_);
    call->done = true;
    cv_.notify_all();
  });
  std::unique_lock lock(m_);
  // The wait ends once the call is done, or once stop has come before the call started; a call
  // that has started is waited for until it finishes.
  cv_.wait(lock, [&] { return call->done || (stopped_ && !call->running); });
  // Marking the call cancelled under the lock keeps a call that is still queued from running after
  // run_sync has returned false.
  if (!call->done) call->cancelled = true;
  return call->done;
}

void MainThreadCalls::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
  // Wakes every waiting run_sync so each can check whether its call has started.
  cv_.notify_all();
}

}  // namespace voxtrell::shell
