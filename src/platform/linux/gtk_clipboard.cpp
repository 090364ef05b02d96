// The clipboard (and PRIMARY, for terminals) through GTK. GTK may only be used on its main
// thread, and a paste runs on a worker, so the write is carried to the default main context and
// waited for. GTK keeps serving the text to every application that asks, as long as the program
// runs.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "paste/paste.hpp"
#include "platform/linux/desktop_paste.hpp"
#include "common/utf8.hpp"

namespace voxtrell {
namespace {

// a main loop that does not answer within this time is treated as a failed write
constexpr auto kMainThreadWait = std::chrono::seconds(5);

void serve_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
  const auto* s = static_cast<const std::string*>(text);
  gtk_selection_data_set_text(data, s->data(), static_cast<gint>(s->size()));
}

void drop_text(GtkClipboard*, gpointer text) { delete static_cast<std::string*>(text); }

// on the main thread
bool place_text(Selection selection, const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(
      display, selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);  // UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT, ...
  int n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  auto* owned = new std::string(text);
  // on success the clipboard owns `owned` and frees it through drop_text when replaced
  const gboolean ok = gtk_clipboard_set_with_data(clipboard, targets, n, serve_text, drop_text, owned);
  if (!ok) delete owned;
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  return ok;
}

struct Job {
  enum class State { Pending, Running, Done, Abandoned };
  Selection selection = Selection::Clipboard;
  std::string text;
  std::mutex m;
  std::condition_variable cv;
  State state = State::Pending;
  bool ok = false;
};

gboolean run_job(gpointer data) {
  auto& job = **static_cast<std::shared_ptr<Job>*>(data);
  {
    std::lock_guard lock(job.m);
    if (job.state == Job::State::Abandoned) return G_SOURCE_REMOVE;
    job.state = Job::State::Running;
  }
  const bool ok = place_text(job.selection, job.text);
  {
    std::lock_guard lock(job.m);
    job.ok = ok;
    job.state = Job::State::Done;
  }
  job.cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

Status gtk_set_selection_text(Selection selection, std::string_view text) {
  // GTK's text targets need valid UTF-8
  if (!utf8::is_valid(text)) return make_error(std::string(kClipboardPlaceError));

  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    if (!place_text(selection, std::string(text))) return make_error(std::string(kClipboardPlaceError));
    return ok_status();
  }

  auto job = std::make_shared<Job>();
  job->selection = selection;
  job->text = std::string(text);
  // an idle source always runs on the thread that runs the loop (g_main_context_invoke could run
  // it right here when the loop is between iterations)
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::shared_ptr<Job>(job),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
  g_source_attach(source, main);
  g_source_unref(source);

  std::unique_lock lock(job->m);
  if (!job->cv.wait_for(lock, kMainThreadWait, [&] { return job->state == Job::State::Done; })) {
    if (job->state == Job::State::Pending) {
      job->state = Job::State::Abandoned;
      return make_error(std::string(kClipboardPlaceError));
    }
    // already running on the main thread: it finishes
    job->cv.wait(lock, [&] { return job->state == Job::State::Done; });
  }
  if (!job->ok) return make_error(std::string(kClipboardPlaceError));
  return ok_status();
}

namespace {

class DesktopPastePlatform final : public PastePlatform {
 public:
  Status set_clipboard_text(std::string_view text) override {
    return gtk_set_selection_text(Selection::Clipboard, text);
  }
  Status set_primary_text(std::string_view text) override { return gtk_set_selection_text(Selection::Primary, text); }
  int send_keys(PasteChord chord) override { return xtest_send_keys(chord); }
  FocusedWindow focused_window() override { return x11_focused_window(); }
};

}  // namespace

PastePlatform& desktop_paste_platform() {
  static DesktopPastePlatform platform;
  return platform;
}

}  // namespace voxtrell
