// The application a paste goes into: a window with a focused text field. Prints "READY", then
// "FOCUS" when the field has the keyboard focus and "TEXT=<text>" after every change. Reads
// commands from standard input ("clear"); ends when standard input closes.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* g_entry = nullptr;
std::string g_input;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_stdin(gint fd, GIOCondition cond, gpointer) {
  char buf[256];
  const ssize_t n = (cond & G_IO_IN) ? read(fd, buf, sizeof buf) : 0;
  if (n <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_input.append(buf, n);
  for (auto nl = g_input.find('\n'); nl != std::string::npos; nl = g_input.find('\n')) {
    const std::string cmd = g_input.substr(0, nl);
    g_input.erase(0, nl + 1);
    if (cmd == "clear") {
      gtk_entry_set_text(GTK_ENTRY(g_entry), "");
      say("CLEARED");
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 60);
  g_entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), g_entry);
  g_signal_connect(g_entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     char* t = gtk_editable_get_chars(e, 0, -1);
                     say(std::string("TEXT=") + t);
                     g_free(t);
                   }),
                   nullptr);
  g_signal_connect(g_entry, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("FOCUS");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_entry);
  gtk_window_present(GTK_WINDOW(window));
  g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  say("READY");
  gtk_main();
  return 0;
}
