#pragma once
// Running the default GLib main context in a test, the way the program's main loop would.
#include <glib.h>

#include <chrono>
#include <functional>

namespace voxtrell::test {

// Iterates the default main context until pred holds or the timeout passes.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // wakes the blocking iteration now and then, so the deadline is seen
  const guint tick = g_timeout_add(25, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = pred();
  }
  g_source_remove(tick);
  return ok;
}

// Handles whatever is pending right now.
inline void pump_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace voxtrell::test
