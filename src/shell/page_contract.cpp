#include "shell/page_contract.hpp"

#include <memory>

#include "common/json.hpp"

namespace voxtrell::shell {
namespace {

// A call carried to the main thread whose caller waits for it.
struct SyncCall {
  std::function<void()> fn;
  bool running = false;
  bool done = false;
  bool cancelled = false;
};

}  // namespace

std::string reply_envelope(bool ok, const std::string& text) {
  if (ok) return "{\"ok\":true,\"value\":" + (text.empty() ? std::string("null") : text) + "}";
  return "{\"ok\":false,\"error\":" + json::quote(text) + "}";
}

void handle_page_message(std::string_view label, bool from_own_page, const PageMessage& message, const Hooks& hooks,
                         const std::function<bool(const std::string& url)>& open_in_browser, const ReplyFn& answer) {
  // only pages served from our own scheme get the bridge
  if (!from_own_page) {
    answer(false, "Befehle stehen nur den eigenen Seiten des Programms offen");
    return;
  }
  if (message.kind == "invoke") {
    if (!hooks.invoke) {
      answer(false, "Command " + message.cmd + " not found");
      return;
    }
    hooks.invoke(label, message.cmd, message.args, answer);
  } else if (message.kind == "open") {
    if (open_in_browser(message.url)) answer(true, "null");
    else answer(false, "Diese Adresse wird nicht im Browser geöffnet: " + message.url);
  } else {
    answer(false, "unbekannte Nachricht");
  }
}

void MainThreadCalls::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
  }
  schedule_(std::move(fn));
}

bool MainThreadCalls::run_sync(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return true;
  }
  auto call = std::make_shared<SyncCall>();
  call->fn = std::move(fn);
  post([this, call] {
    {
      std::lock_guard lock(m_);
      if (call->cancelled) return;
      call->running = true;
    }
    call->fn();
    std::lock_guard lock(m_);
    call->done = true;
    cv_.notify_all();
  });
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return call->done || (stopped_ && !call->running); });
  if (!call->done) call->cancelled = true;
  return call->done;
}

void MainThreadCalls::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace voxtrell::shell
