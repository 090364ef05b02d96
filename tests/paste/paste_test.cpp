// The paste: its steps and log lines against a recording platform, and the real GTK clipboard
// with XTest Ctrl+V into a text field of another program on the test desktop, and with
// Shift+Insert from PRIMARY into real terminal emulators.
#include <gtest/gtest.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "paste/paste.hpp"
#include "common/process.hpp"
#include "main_loop.hpp"
#include "nested_window.hpp"
#include "terminal_reader.hpp"
#include "recording_paste.hpp"
#include "display.hpp"
#include "test_support.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

TEST(Paste, StepsAndLogLinesByTheNumberOfAcceptedEvents) {
  struct Case {
    const char* text;
    int accepted;
    std::vector<std::string> lines;
  } cases[] = {
      {"Grüße ä ö ü ß", 4,
       {"info voxtrell_lib::clipboard Text in Zwischenablage kopiert (13 Zeichen)",
        "debug voxtrell_lib::clipboard Einfügen via SendInput erfolgreich",
        "info voxtrell_lib::clipboard Text erfolgreich eingefügt"}},
      {" ", 4,
       {"info voxtrell_lib::clipboard Text in Zwischenablage kopiert (1 Zeichen)",
        "debug voxtrell_lib::clipboard Einfügen via SendInput erfolgreich",
        "info voxtrell_lib::clipboard Text erfolgreich eingefügt"}},
      {"zwei\nZeilen 🎤", 2,
       {"info voxtrell_lib::clipboard Text in Zwischenablage kopiert (13 Zeichen)",
        "debug voxtrell_lib::clipboard SendInput unvollständig: 2 von 4",
        "warning voxtrell_lib::clipboard Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage."}},
      {"x", 0,
       {"info voxtrell_lib::clipboard Text in Zwischenablage kopiert (1 Zeichen)",
        "debug voxtrell_lib::clipboard SendInput unvollständig: 0 von 4",
        "warning voxtrell_lib::clipboard Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage."}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs("debug");
    test::RecordingPaste platform;
    platform.accepted = c.accepted;
    const auto start = std::chrono::steady_clock::now();
    auto st = paste_text(c.text, platform);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, PasteOutcome::KeysSent);
    EXPECT_EQ(platform.calls(), (std::vector<std::string>{std::string("clipboard ") + c.text, "focus?", "ctrl+v"}));
    EXPECT_EQ(logs.lines(), c.lines) << c.text;
    EXPECT_GE(took, 50ms);
  }
}

TEST(Paste, AnEmptyTextOrAClipboardFailureSendsNoKey) {
  test::LogCapture logs("debug");
  test::RecordingPaste platform;
  auto empty = paste_text("", platform);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Kein Text zum Einfügen");
  EXPECT_TRUE(platform.calls().empty());

  platform.clipboard_error = "The native clipboard is not accessible due to being held by another party.";
  auto failed = paste_text("Hallo", platform);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Fehler beim Kopieren: The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(platform.calls(), std::vector<std::string>{"clipboard Hallo"});
  EXPECT_TRUE(logs.lines().empty());
}

// A dictation started from our own window leaves its text on the clipboard: the Ctrl+V would
// land in our own page. Asked after the wait, right before the keys would go.
TEST(Paste, NoKeyGoesIntoOurOwnWindow) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "our window focused" : "another program focused");
    test::LogCapture logs("info");
    test::RecordingPaste platform;
    platform.own_focus = own;
    auto st = paste_text("Hallo", platform);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, own ? PasteOutcome::ClipboardOnly : PasteOutcome::KeysSent);
    EXPECT_EQ(platform.calls(), own ? (std::vector<std::string>{"clipboard Hallo", "focus?"})
                                    : (std::vector<std::string>{"clipboard Hallo", "focus?", "ctrl+v"}));
    EXPECT_EQ(logs.contains("Der Fokus liegt in einem Fenster von Voxtrell; der Text bleibt in der Zwischenablage"), own);
  }
  // with auto-paste off nothing is asked
  test::RecordingPaste platform;
  auto st = paste_text("Hallo", platform, PasteKeys::ClipboardOnly);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, PasteOutcome::ClipboardOnly);
  EXPECT_EQ(platform.calls(), std::vector<std::string>{"clipboard Hallo"});
}

// Terminals, by the instance or the class name of WM_CLASS as each one sets it, paste with
// Shift+Insert; every other program, also one whose name only contains a terminal's, with Ctrl+V.
TEST(Paste, TerminalsAreKnownByTheirWindowClass) {
  const struct {
    const char* instance;
    const char* class_name;
    PasteChord chord;
  } cases[] = {
      {"xterm", "XTerm", PasteChord::ShiftInsert},
      {"xterm", "UXTerm", PasteChord::ShiftInsert},
      {"x-terminal-emulator", "X-terminal-emulator", PasteChord::ShiftInsert},
      {"gnome-terminal-server", "Gnome-terminal", PasteChord::ShiftInsert},
      {"konsole", "konsole", PasteChord::ShiftInsert},
      {"xfce4-terminal", "Xfce4-terminal", PasteChord::ShiftInsert},
      {"mate-terminal", "Mate-terminal", PasteChord::ShiftInsert},
      {"lxterminal", "Lxterminal", PasteChord::ShiftInsert},
      {"qterminal", "qterminal", PasteChord::ShiftInsert},
      {"terminator", "Terminator", PasteChord::ShiftInsert},
      {"tilix", "Tilix", PasteChord::ShiftInsert},
      {"kitty", "kitty", PasteChord::ShiftInsert},
      {"Alacritty", "Alacritty", PasteChord::ShiftInsert},
      {"foot", "foot", PasteChord::ShiftInsert},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteChord::ShiftInsert},
      {"urxvt", "URxvt", PasteChord::ShiftInsert},
      {"st-256color", "st-256color", PasteChord::ShiftInsert},
      {"st", "St", PasteChord::ShiftInsert},
      // one of the two names is enough (a renamed instance, an unusual class)
      {"myshell", "XTerm", PasteChord::ShiftInsert},
      {"urxvt", "Mine", PasteChord::ShiftInsert},
      // the applications the text goes into otherwise
      {"Navigator", "firefox-esr", PasteChord::CtrlV},
      {"chromium", "Chromium", PasteChord::CtrlV},
      {"libreoffice", "libreoffice-writer", PasteChord::CtrlV},
      {"mousepad", "Mousepad", PasteChord::CtrlV},
      {"kwrite", "kwrite", PasteChord::CtrlV},
      {"paste_target", "Paste_target", PasteChord::CtrlV},
      {"", "", PasteChord::CtrlV},
      // a name that only contains, or starts with, a terminal's is none
      {"xterminal-notes", "Xterminal-notes", PasteChord::CtrlV},
      {"kittypad", "Kittypad", PasteChord::CtrlV},
      {"stellarium", "Stellarium", PasteChord::CtrlV},
      {"st-256colorx", "", PasteChord::CtrlV},
      {"gnome-terminal-preferences", "Gnome-terminal-preferences", PasteChord::CtrlV},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paste_chord_for(c.instance, c.class_name), c.chord) << c.instance << " / " << c.class_name;
}

// A terminal gets the text on PRIMARY as well, then Shift+Insert; a PRIMARY that cannot be set
// sends no key, as Shift+Insert would paste what PRIMARY held before.
TEST(Paste, ATerminalGetsTheTextOnPrimaryAndShiftInsert) {
  const std::string copied = "info voxtrell_lib::clipboard Text in Zwischenablage kopiert (12 Zeichen)";
  const std::string terminal =
      "debug voxtrell_lib::clipboard Terminal im Fokus (XTerm): Einfügen mit Umschalt+Einfg aus PRIMARY";
  const std::string refused =
      "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
  const std::string failed =
      "warning voxtrell_lib::clipboard Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.";
  const struct {
    const char* name;
    int accepted;
    std::optional<std::string> primary_error;
    PasteOutcome outcome;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"all four events", 4, std::nullopt, PasteOutcome::KeysSent,
       {"clipboard Grüße – 🎤 ok", "focus?", "primary Grüße – 🎤 ok", "shift+insert"},
       {copied, terminal, "debug voxtrell_lib::clipboard Einfügen via SendInput erfolgreich",
        "info voxtrell_lib::clipboard Text erfolgreich eingefügt"}},
      {"one event", 1, std::nullopt, PasteOutcome::KeysSent,
       {"clipboard Grüße – 🎤 ok", "focus?", "primary Grüße – 🎤 ok", "shift+insert"},
       {copied, terminal, "debug voxtrell_lib::clipboard SendInput unvollständig: 1 von 4", failed}},
      {"PRIMARY refused", 4, refused, PasteOutcome::ClipboardOnly,
       {"clipboard Grüße – 🎤 ok", "focus?", "primary Grüße – 🎤 ok"},
       {copied, terminal, "debug voxtrell_lib::clipboard PRIMARY nicht gesetzt: " + refused,
        failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs("debug");
    test::RecordingPaste platform;
    platform.focus_instance = "xterm";
    platform.focus_class = "XTerm";
    platform.accepted = c.accepted;
    platform.primary_error = c.primary_error;
    auto st = paste_text("Grüße – 🎤 ok", platform);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, c.outcome);
    EXPECT_EQ(platform.calls(), c.calls);
    EXPECT_EQ(logs.lines(), c.lines);
    // PRIMARY is not the clipboard
    EXPECT_EQ(platform.texts(), std::vector<std::string>{"Grüße – 🎤 ok"});
  }
}

namespace {

// The other program, with a pipe to its standard input and one from its standard output.
class PasteTarget {
 public:
  bool start() {
    char* argv[] = {const_cast<char*>(PASTE_TARGET), nullptr};
    gint in_fd, out_fd;
    GError* err = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &in_fd,
                                  &out_fd, nullptr, &err)) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return false;
    }
    in_ = in_fd;
    out_ = out_fd;
    watch_ = g_unix_fd_add(out_, GIOCondition(G_IO_IN | G_IO_HUP), on_output, this);
    return true;
  }

  ~PasteTarget() {
    if (watch_) g_source_remove(watch_);
    if (in_ >= 0) close(in_);  // the target ends when its input closes
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }

  void send(const std::string& command) { (void)!write(in_, (command + "\n").data(), command.size() + 1); }
  bool saw(const std::string& line) const {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  std::string text() const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->rfind("TEXT=", 0) == 0) return it->substr(5);
    return "";
  }

 private:
  static gboolean on_output(gint fd, GIOCondition, gpointer self) {
    auto* t = static_cast<PasteTarget*>(self);
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      t->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    t->partial_.append(buf, n);
    for (auto nl = t->partial_.find('\n'); nl != std::string::npos; nl = t->partial_.find('\n')) {
      t->lines_.push_back(t->partial_.substr(0, nl));
      t->partial_.erase(0, nl + 1);
    }
    return G_SOURCE_CONTINUE;
  }

  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  guint watch_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
};

class DesktopPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXTRELL_REQUIRE_DISPLAY();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // paste_text on a worker thread, as the pipeline calls it, while this thread runs the main loop
  Result<PasteOutcome> paste_from_worker(const std::string& text) {
    std::atomic<bool> done{false};
    Result<PasteOutcome> result = PasteOutcome::KeysSent;
    std::thread worker([&] {
      result = paste_text(text);
      done = true;
    });
    const bool finished = test::pump_until([&] { return done.load(); }, 20s);
    worker.join();
    EXPECT_TRUE(finished);
    return result;
  }
};

}  // namespace

TEST_F(DesktopPaste, TheTextArrivesInTheFocusedFieldAndStaysOnTheClipboard) {
  PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(test::pump_until([&] { return target.saw("FOCUS"); })) << "the target never got the focus";

  const std::string text = "Grüße ä ö ü ß";
  test::LogCapture logs("debug");
  auto st = paste_from_worker(text);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(test::pump_until([&] { return target.text() == text; })) << "the field holds: " << target.text();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "info voxtrell_lib::clipboard Text in Zwischenablage kopiert (13 Zeichen)",
                              "debug voxtrell_lib::clipboard Einfügen via SendInput erfolgreich",
                              "info voxtrell_lib::clipboard Text erfolgreich eingefügt",
                          }));

  // still ours to serve: a manual Ctrl+V in the emptied field brings it back
  target.send("clear");
  ASSERT_TRUE(test::pump_until([&] { return target.saw("CLEARED"); }));
  auto typed = process::run({"xdotool", "key", "ctrl+v"});
  ASSERT_TRUE(typed && typed->exit_code == 0);
  ASSERT_TRUE(test::pump_until([&] { return target.text() == text; })) << "the field holds: " << target.text();
}

// The real focus query: a window of this process, then another program's window.
TEST_F(DesktopPaste, TheFocusQueryTellsOurOwnWindowFromAnotherProgram) {
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(own), "voxtrell-own-window");
  gtk_widget_show_all(own);
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(own); }));
  auto found = process::run({"xdotool", "search", "--name", "^voxtrell-own-window$"});
  ASSERT_TRUE(found && found->exit_code == 0);
  const std::string id = test::trim(found->out);
  auto activated = process::run({"xdotool", "windowactivate", "--sync", id});
  ASSERT_TRUE(activated && activated->exit_code == 0) << id;
  EXPECT_TRUE(test::pump_until([] { return desktop_paste_platform().focused_window().own; }))
      << "our own focused window was not recognised";

  PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(test::pump_until([&] { return target.saw("FOCUS"); })) << "the target never got the focus";
  EXPECT_TRUE(test::pump_until([] { return !desktop_paste_platform().focused_window().own; }))
      << "another program's window counted as ours";
  gtk_widget_destroy(own);
}

// The real focus query names the program by the WM_CLASS of the focused window or of its nearest
// ancestor that has one, also while the focus is on a child window without a class, as in GTK's
// terminals; its own-window answer comes from the toplevel all the same.
TEST_F(DesktopPaste, TheFocusQueryNamesTheProgramByTheNearestWindowClass) {
  const struct {
    const char* name;
    std::optional<test::WmClass> top;
    std::optional<test::WmClass> child;
    bool top_names_us;
    bool focus_on_child;
    FocusedWindow expected;
  } cases[] = {
      {"focus on the toplevel", test::WmClass{"xterm", "XTerm"}, std::nullopt, false, false, {false, "xterm", "XTerm"}},
      {"focus on a child without a class", test::WmClass{"lxterminal", "Lxterminal"}, std::nullopt, false, true,
       {false, "lxterminal", "Lxterminal"}},
      {"the child's own class is the nearest", test::WmClass{"outer", "Outer"}, test::WmClass{"kitty", "kitty"}, false,
       true, {false, "kitty", "kitty"}},
      {"our own toplevel, focus on its child", test::WmClass{"voxtrell", "Voxtrell"}, std::nullopt, true, true,
       {true, "voxtrell", "Voxtrell"}},
      {"no class anywhere", std::nullopt, std::nullopt, false, true, {false, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NestedWindow windows(c.top, c.child, c.top_names_us);
    // an answer counts when the focus was where it should be before and after the query
    FocusedWindow got;
    std::string why;
    ASSERT_TRUE(test::wait_until([&] {
      why = windows.focus(c.focus_on_child);
      if (!why.empty()) return false;
      got = desktop_paste_platform().focused_window();
      return windows.holds_focus(c.focus_on_child);
    }, 30s)) << (why.empty() ? "the focus moved away during every query" : why);
    EXPECT_EQ(got.own, c.expected.own);
    EXPECT_EQ(got.instance, c.expected.instance);
    EXPECT_EQ(got.class_name, c.expected.class_name);
  }
}

// Real terminal emulators of three toolkits, each running a raw reader: the dictated text
// arrives byte for byte, with no ^V before, in or after it, and stays on the clipboard.
TEST_F(DesktopPaste, ATerminalGetsTheExactTextAndNoControlCharacter) {
  const std::string text = "Grüße – ä ö ü ß 🎤 \"$HOME\" `x` ~";
  test::TempDataHome dir;
  for (const auto* kind : {&test::kXterm, &test::kStterm, &test::kLxterminal}) {
    SCOPED_TRACE(kind->program);
    test::TerminalReader terminal(*kind, dir.base());
    ASSERT_EQ(terminal.start(), "");
    (void)process::run({"xdotool", "windowactivate", terminal.window()});
    ASSERT_TRUE(test::wait_until(
        [&] { return desktop_paste_platform().focused_window().class_name == kind->window_class; }, 20s))
        << "the focus query never named " << kind->window_class << " (no focus, or no class found): it names '"
        << desktop_paste_platform().focused_window().class_name << "'";

    test::LogCapture logs("debug");
    auto st = paste_from_worker(text);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, PasteOutcome::KeysSent);
    // the terminal asks this process for PRIMARY: the main loop serves it meanwhile
    EXPECT_TRUE(test::pump_until([&] { return terminal.bytes().size() >= text.size(); }, 20s))
        << "the terminal put in only: " << test::visible_bytes(terminal.bytes());
    // a key typed after the paste marks its end: whatever the paste put in came before it
    auto typed = process::run({"xdotool", "key", "Return"});
    ASSERT_TRUE(typed && typed->exit_code == 0);
    EXPECT_TRUE(test::pump_until([&] { return terminal.bytes().find('\r') != std::string::npos; }, 20s))
        << "the Return after the paste never arrived: " << test::visible_bytes(terminal.bytes());
    EXPECT_EQ(test::visible_bytes(terminal.bytes()), test::visible_bytes(text + "\r"));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "info voxtrell_lib::clipboard Text in Zwischenablage kopiert (31 Zeichen)",
                                std::string("debug voxtrell_lib::clipboard Terminal im Fokus (") + kind->window_class +
                                    "): Einfügen mit Umschalt+Einfg aus PRIMARY",
                                "debug voxtrell_lib::clipboard Einfügen via SendInput erfolgreich",
                                "info voxtrell_lib::clipboard Text erfolgreich eingefügt",
                            }));

    // on the clipboard as well, for a paste by hand
    gchar* clipboard = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(std::string(clipboard), text);
    g_free(clipboard);
    terminal.end();
  }
}

TEST_F(DesktopPaste, TextThatIsNoUtf8CannotBePlaced) {
  test::LogCapture logs("debug");
  auto st = paste_from_worker("ab\xFF");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Fehler beim Kopieren: Unknown error while interacting with the clipboard: Could not place the specified "
            "text to the clipboard");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DesktopPaste, AMainLoopThatDoesNotAnswerFailsThePasteInsteadOfHangingIt) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "vorher", -1);
  test::LogCapture logs("debug");
  // nobody runs the main loop meanwhile
  Result<PasteOutcome> result = PasteOutcome::KeysSent;
  std::thread worker([&] { result = paste_text("danach"); });
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Fehler beim Kopieren: ", 0), 0u) << result.error();
  // the abandoned write does not happen later either
  test::pump_pending();
  gchar* now = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_TRUE(now);
  EXPECT_STREQ(now, "vorher");
  g_free(now);
  EXPECT_TRUE(logs.lines().empty());
}
