// The notification area for the page tests driven from node: owns the StatusNotifierWatcher name
// before the program starts and clicks the program's tray items on request. Prints "WATCHING"
// once it owns the name; for each line "click <label>" on standard input it waits for the item,
// clicks the menu entry with that label and prints "CLICKED <label>" or "FAILED <label>". Ends
// when its input closes.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sni_watcher.hpp"

namespace {

voxtrell::test::SniWatcher g_watcher;
GMainLoop* g_loop = nullptr;
std::string g_input;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void run(const std::string& line) {
  const std::string prefix = "click ";
  if (line.rfind(prefix, 0) != 0) return;
  const std::string label = line.substr(prefix.size());
  const bool ok = g_watcher.wait_for_item() && [&] {
    const int id = voxtrell::test::menu_id(g_watcher, label);
    return id >= 0 && g_watcher.click(id);
  }();
  say((ok ? "CLICKED " : "FAILED ") + label);
}

gboolean on_stdin(gint fd, GIOCondition cond, gpointer) {
  char buf[256];
  const ssize_t n = (cond & G_IO_IN) ? ::read(fd, buf, sizeof buf) : 0;
  if (n <= 0) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  g_input.append(buf, static_cast<std::size_t>(n));
  for (auto nl = g_input.find('\n'); nl != std::string::npos; nl = g_input.find('\n')) {
    const std::string line = g_input.substr(0, nl);
    g_input.erase(0, nl + 1);
    run(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  if (!g_watcher.start()) {
    say("NOWATCHER");
    return 1;
  }
  say("WATCHING");
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  g_watcher.stop();
  return 0;
}
