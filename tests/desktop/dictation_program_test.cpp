// A whole dictation through the real program: the page starts a recording from the test
// desktop's default microphone, speech plays into it, and the stop, while another program's text
// field has the keyboard focus, transcribes with a synthetic model, stores the history entry,
// drives the overlay and pastes into that field; and the failures and ends that the main page
// alone would tell, with its window shown and closed, a failed model download among them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/json.hpp"
#include "loopback_http.hpp"
#include "notification_service.hpp"
#include "real_program.hpp"
#include "speech.hpp"
#include "synth_whisper_model.hpp"
#include "terminal_reader.hpp"

namespace voxtrell {
namespace {

using test::RealProgram;
using namespace std::chrono_literals;

std::vector<std::string> payloads(const std::vector<test::PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.payload);
  return out;
}

// position of a log line's text, npos when missing
std::size_t log_at(const std::string& log, const std::string& fragment) { return log.find(fragment); }

std::size_t count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// The desktop's notification service runs before the program, as on a desktop.
class ProgramDictationTold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";
    ASSERT_TRUE(desktop.start()) << "cannot own org.freedesktop.Notifications";
  }
  test::NotificationService desktop;
};

}  // namespace

TEST(ProgramDictation, SpeechEndsUpInTheFocusedFieldTheHistoryAndTheOverlay) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";

  RealProgram program;
  // the default model "base" is a synthetic one: it decodes like a real model and recognises nothing
  std::filesystem::create_directories(program.data_dir() / "models");
  ASSERT_EQ(synth::write_model(program.data_dir() / "models" / "ggml-base.bin", {}), "");
  const auto speech = test::make_speech(program.base());
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  const double speech_secs = std::stod(test::run_trimmed({"soxi", "-D", speech.string()}));

  RealProgram::Options options;
  options.log_filter = "info,voxtrell_lib::clipboard=debug";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(program.record_events("overlay", "overlay-state"));

  auto start = program.invoke("start_recording");
  ASSERT_TRUE(start.ok) << start.error << "\n" << program.log();
  EXPECT_TRUE(start.value.is_null());
  const std::string overlay = program.overlay_window();
  ASSERT_TRUE(test::wait_until([&] { return test::map_state(overlay) == "IsViewable"; })) << "the overlay is not shown";
  auto recording = program.invoke("is_recording");
  ASSERT_TRUE(recording.ok && recording.value.type == json::Type::Bool && recording.value.boolean);

  // the application the user dictates into; the overlay never takes the focus from it
  test::PasteTarget target;
  ASSERT_TRUE(target.start(PASTE_TARGET));
  ASSERT_TRUE(test::wait_until([&] { return target.saw("FOCUS") && !target.window().empty(); }));
  const std::string field = target.window();
  test::run_trimmed({"xdotool", "windowactivate", "--sync", field});
  ASSERT_TRUE(test::wait_until([&] { return test::active_window() == field; })) << test::active_window();

  ASSERT_TRUE(test::play_into("feed_a", speech));
  ASSERT_EQ(test::active_window(), field) << "something took the focus during the recording";

  auto stop = program.invoke("stop_recording");
  std::string text;
  if (stop.ok) {
    ASSERT_EQ(stop.value.type, json::Type::String) << json::describe(stop.value);
    text = stop.value.text;
    std::cout << "reply: \"" << text << "\"\n";
    ASSERT_FALSE(text.empty());
    // exactly what the reply holds, in the other program's field
    EXPECT_TRUE(test::wait_until([&] { return target.text() == text; }))
        << "reply \"" << text << "\", field \"" << target.text() << "\"";
    const std::string log = program.log();
    const auto copied = log_at(log, "[voxtrell_lib::clipboard] [info] Text in Zwischenablage kopiert");
    const auto sent = log_at(log, "[voxtrell_lib::clipboard] [debug] Einfügen via SendInput erfolgreich");
    const auto pasted = log_at(log, "[voxtrell_lib::clipboard] [info] Text erfolgreich eingefügt");
    EXPECT_TRUE(copied != std::string::npos && sent != std::string::npos && pasted != std::string::npos) << log;
    EXPECT_LT(copied, sent);
    EXPECT_LT(sent, pasted);
  } else {
    // the model may decode nothing; then nothing is pasted, but the rest happens all the same
    ASSERT_EQ(stop.error, "Kein Text zum Einfügen") << program.log();
    EXPECT_TRUE(target.text().empty());
  }
  EXPECT_EQ(test::active_window(), field);

  const std::string log = program.log();
  const auto began = log_at(log, "[voxtrell_lib] [info] Aufnahme gestartet");
  const auto ended = log_at(log, "[voxtrell_lib] [info] Aufnahme gestoppt");
  ASSERT_NE(began, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(began, ended);

  // the history's newest entry holds the reply as the raw text; no clean-up ran
  auto history = json::parse(test::read_file(program.data_dir() / "history.json"));
  ASSERT_TRUE(history) << history.error();
  const json::Value* entries = history->find("entries");
  ASSERT_TRUE(entries && !entries->items.empty());
  const json::Value& entry = entries->items.front();
  ASSERT_TRUE(entry.find("raw_text") && entry.find("cleaned_text") && entry.find("model") && entry.find("duration_secs"));
  EXPECT_EQ(entry.find("raw_text")->text, text);
  EXPECT_TRUE(entry.find("cleaned_text")->is_null());
  EXPECT_EQ(entry.find("model")->text, "base");
  // the recording ran from before the speech started until after it ended
  EXPECT_GE(std::stod(entry.find("duration_secs")->text), speech_secs - 0.1);

  // the overlay went through its stages and is hidden a moment after "done"
  ASSERT_TRUE(program.wait_events("overlay", "overlay-state", 3));
  const auto stages = program.events("overlay", "overlay-state");
  EXPECT_EQ(payloads(stages), (std::vector<std::string>{"\"recording\"", "\"transcribing\"", "\"done\""}));
  EXPECT_TRUE(test::wait_until([&] { return test::map_state(overlay) == "IsUnMapped"; }, 20s))
      << "the overlay stays shown";
  const auto seen = program.visibility_changes("overlay");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().payload, "\"hidden\"");
  // the hide waits 1.5 s after "done"; only the lower bound is certain
  if (stages.size() == 3) EXPECT_GE(seen.back().at_ms - stages[2].at_ms, 1000.0);
  EXPECT_EQ(test::active_window(), field) << "the focus moved";
}

// The same road into a terminal emulator (xterm, whose own paste reads PRIMARY) running a raw
// reader: it gets the reply's bytes and nothing else, no ^V.
TEST(ProgramDictation, SpeechDictatedIntoATerminalArrivesAsItsTextAndNoControlCharacter) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";

  RealProgram program;
  std::filesystem::create_directories(program.data_dir() / "models");
  ASSERT_EQ(synth::write_model(program.data_dir() / "models" / "ggml-base.bin", {}), "");
  const auto speech = test::make_speech(program.base(), "Hello world.", "short");
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  RealProgram::Options options;
  options.log_filter = "info,voxtrell_lib::clipboard=debug";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();

  test::TerminalReader terminal(test::kXterm, program.base());
  ASSERT_EQ(terminal.start(), "");
  test::run_trimmed({"xdotool", "windowactivate", terminal.window()});
  ASSERT_TRUE(test::wait_until([&] { return test::active_window() == terminal.window(); }))
      << "the terminal never became the active window: " << test::active_window();

  auto start = program.invoke("start_recording");
  ASSERT_TRUE(start.ok) << start.error << "\n" << program.log();
  ASSERT_TRUE(test::play_into("feed_a", speech));
  ASSERT_EQ(test::active_window(), terminal.window()) << "something took the focus during the recording";
  auto stop = program.invoke("stop_recording");

  // what a terminal puts in for the text: its line ends as Return
  std::string expected;
  if (stop.ok) {
    ASSERT_EQ(stop.value.type, json::Type::String) << json::describe(stop.value);
    std::cout << "reply: \"" << stop.value.text << "\"\n";
    for (char c : stop.value.text) expected += c == '\n' ? '\r' : c;
    EXPECT_TRUE(test::wait_until([&] { return terminal.bytes().size() >= expected.size(); }, 20s))
        << "the terminal put in only: " << test::visible_bytes(terminal.bytes()) << "\n" << program.log();
    const std::string log = program.log();
    EXPECT_NE(log.find("[voxtrell_lib::clipboard] [debug] Terminal im Fokus (XTerm): Einfügen mit Umschalt+Einfg aus "
                       "PRIMARY"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[voxtrell_lib::clipboard] [info] Text erfolgreich eingefügt"), std::string::npos) << log;
  } else {
    // the model may decode nothing; then nothing at all goes into the terminal
    ASSERT_EQ(stop.error, "Kein Text zum Einfügen") << program.log();
  }
  // a key typed after the paste marks its end: whatever the paste put in came before it
  test::run_trimmed({"xdotool", "key", "Return"});
  EXPECT_TRUE(test::wait_until([&] { return terminal.bytes().size() > expected.size(); }, 20s))
      << "the Return after the paste never arrived: " << test::visible_bytes(terminal.bytes());
  EXPECT_EQ(test::visible_bytes(terminal.bytes()), test::visible_bytes(expected + "\r"));
  EXPECT_EQ(test::active_window(), terminal.window()) << "the focus moved";
}

// A first run without a model, pressing the hotkey where the user looks: with the main window
// shown its page tells, with it closed a desktop notification does. Nothing records and the
// overlay never comes up.
TEST_F(ProgramDictationTold, AFirstRunWithoutAModelIsRefusedAtThePressAndToldWhereTheUserLooks) {
  RealProgram program;
  RealProgram::Options options;
  // Ctrl+Alt+F-keys would switch the X server's virtual terminal
  options.settings_json = R"({"hotkey": "ctrl+shift+f9"})";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(program.wait_log("Voxtrell gestartet. Hotkey: ctrl+shift+f9")) << program.log();
  ASSERT_TRUE(program.record_events("overlay", "overlay-state"));
  const std::string overlay = program.overlay_window();
  const std::string refused = "Modell 'base' nicht gefunden. Bitte zuerst herunterladen.";
  const std::string warning = "[voxtrell_lib] [warning] Aufnahme konnte nicht gestartet werden: " + refused;

  test::run_trimmed({"xdotool", "key", "ctrl+shift+F9"});
  ASSERT_TRUE(test::wait_until([&] { return notices(program).find("error|" + refused) != std::string::npos; }, 20s))
      << notices(program) << "\n" << program.log();
  EXPECT_TRUE(program.wait_log(warning)) << program.log();

  // closed, the main window shows nothing: the notification tells instead
  ASSERT_TRUE(program.close_main_window());
  test::run_trimmed({"xdotool", "key", "ctrl+shift+F9"});
  ASSERT_TRUE(desktop.wait_for(1)) << program.log();
  const auto told = desktop.received().at(0);
  EXPECT_EQ(told.app_name, "Voxtrell");
  EXPECT_EQ(told.summary, "Voxtrell");
  EXPECT_EQ(told.body, refused);
  EXPECT_EQ(told.desktop_entry, "voxtrell");
  EXPECT_FALSE(desktop.wait_for(2, 1s)) << "the press with the window shown was told twice";

  const std::string log = program.log();
  EXPECT_EQ(count(log, warning), 2u) << log;
  EXPECT_EQ(count(log, "Aufnahme gestoppt"), 0u) << log;
  EXPECT_TRUE(program.events("overlay", "overlay-state").empty()) << "the overlay was told a recording";
  EXPECT_EQ(test::map_state(overlay), "IsUnMapped");
  auto recording = program.invoke("is_recording");
  ASSERT_TRUE(recording.ok && recording.value.type == json::Type::Bool);
  EXPECT_FALSE(recording.value.boolean);
  EXPECT_FALSE(std::filesystem::exists(program.data_dir() / "history.json"));
}

// A start that cannot reach the sound server shows the overlay only for the moment the start
// takes; then the overlay is gone, and with the main window closed a notification says why.
TEST_F(ProgramDictationTold, AStartWithoutASoundServerTakesItsOverlayDownAndIsToldWithTheWindowClosed) {
  RealProgram program;
  std::filesystem::create_directories(program.data_dir() / "models");
  test::write_file(program.data_dir() / "models" / "ggml-base.bin", "no model, only its file");
  RealProgram::Options options;
  options.env["PULSE_SERVER"] = "unix:" + (program.base() / "no-sound-server").string();
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(program.record_events("overlay", "overlay-state"));
  ASSERT_TRUE(program.close_main_window());

  auto start = program.invoke("start_recording");
  ASSERT_FALSE(start.ok);
  ASSERT_TRUE(desktop.wait_for(1)) << program.log();
  EXPECT_EQ(desktop.received().at(0).body, start.error);
  EXPECT_TRUE(program.wait_log("[voxtrell_lib] [warning] Aufnahme konnte nicht gestartet werden: " + start.error))
      << program.log();
  EXPECT_EQ(payloads(program.events("overlay", "overlay-state")), std::vector<std::string>{"\"recording\""});
  EXPECT_TRUE(test::wait_until([&] { return test::map_state(program.overlay_window()) == "IsUnMapped"; }))
      << "a false \"Aufnahme...\" stays on the screen";
  // the page's answer, its "OK", changes nothing
  EXPECT_TRUE(program.invoke("cancel_recording").ok);
  EXPECT_EQ(test::map_state(program.overlay_window()), "IsUnMapped");
}

// A dictation with the main window closed whose end the page alone would tell: the entry the
// history cannot save (the page's warning and a notification; the dictation goes on), and with
// the auto-paste off, the text on the clipboard with no key pressed.
TEST_F(ProgramDictationTold, WithTheWindowClosedAnUnsavedEntryIsToldAndAutoPasteOffOnlyCopies) {
  RealProgram program;
  std::filesystem::create_directories(program.data_dir() / "models");
  ASSERT_EQ(synth::write_model(program.data_dir() / "models" / "ggml-base.bin", {}), "");
  std::filesystem::create_directories(program.data_dir() / "history.json");  // no file can be written there
  const auto speech = test::make_speech(program.base());
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  RealProgram::Options options;
  options.log_filter = "info,voxtrell_lib::clipboard=debug";
  options.settings_json = R"({"auto_paste": false})";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(program.close_main_window());

  test::PasteTarget target;
  ASSERT_TRUE(target.start(PASTE_TARGET));
  ASSERT_TRUE(test::wait_until([&] { return target.saw("FOCUS") && !target.window().empty(); }));
  test::run_trimmed({"xdotool", "windowactivate", "--sync", target.window()});

  // through the page, as the hotkey would, so that its record state follows
  ASSERT_TRUE(program.script("main", R"(
    const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app');
    store.toggleRecording();
    done('');)"));
  ASSERT_TRUE(test::wait_until([&] {
    auto r = program.invoke("is_recording");
    return r.ok && r.value.type == json::Type::Bool && r.value.boolean;
  }, 20s)) << program.log();
  ASSERT_TRUE(test::play_into("feed_a", speech));
  ASSERT_TRUE(program.script("main", R"(
    const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app');
    store.toggleRecording().then(() => done(store.recordingState));)"));

  const std::string unsaved = "Verlauf konnte nicht gespeichert werden: ";
  ASSERT_TRUE(desktop.wait_for(1)) << program.log();
  EXPECT_EQ(desktop.received().at(0).body.rfind(unsaved, 0), 0u) << desktop.received().at(0).body;
  EXPECT_TRUE(test::wait_until([&] { return notices(program).find("warning|" + unsaved) != std::string::npos; }))
      << notices(program);
  const std::string log = program.log();
  EXPECT_EQ(count(log, "Einfügen via SendInput"), 0u) << "a key was pressed\n" << log;
  const auto copied = log.find("[voxtrell_lib::clipboard] [info] Text in Zwischenablage kopiert");
  std::cout << (copied != std::string::npos ? "copied to the clipboard\n" : "nothing recognised\n");
  if (copied != std::string::npos) {
    // the recogniser said something: it waits on the clipboard, the field stays empty
    EXPECT_NE(notices(program).find("success|In Zwischenablage kopiert"), std::string::npos) << notices(program);
    const std::string mark = "Transkription abgeschlossen: '";
    const auto from = log.find(mark) + mark.size();
    const std::string excerpt = log.substr(from, log.find("...'", from) - from);
    EXPECT_EQ(test::run_trimmed({"xclip", "-selection", "clipboard", "-o"}).rfind(excerpt, 0), 0u) << excerpt;
    EXPECT_TRUE(target.text().empty()) << target.text();
  } else {
    // it said nothing: there is nothing to copy, and that is told too
    EXPECT_TRUE(desktop.wait_for(2)) << program.log();
    EXPECT_EQ(desktop.received().at(1).body, "Kein Text zum Einfügen");
  }
}

// A model download and an Ollama pull that fail while the main window is closed, as it is
// during a long download: the page's notice would be gone unseen, so a notification brings the
// same text, and the log keeps it. With the window shown the page alone tells.
TEST_F(ProgramDictationTold, AModelDownloadAndAnOllamaPullThatFailWithTheWindowClosedAreToldAndLogged) {
  // nothing answers there: the hub through a proxy that refuses, and the stand-in Ollama
  test::RefusingPort nobody;
  RealProgram program;
  RealProgram::Options options;
  options.env["https_proxy"] = nobody.url();
  options.env["HTTPS_PROXY"] = nobody.url();
  options.env["all_proxy"] = "";
  options.env["ALL_PROXY"] = "";
  options.env["no_proxy"] = "";
  options.env["NO_PROXY"] = "";
  options.env["VOXTRELL_TEST_OLLAMA_URL"] = nobody.url();
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();

  // what the page's own action does, and what it shows
  auto through_page = [&](const std::string& action) {
    return program.script("main", R"(
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app');
      const a = JSON.parse(arg);
      const before = new Set(store.toasts.map((t) => t.id));
      store[a.action](a.name).then(() => done(store.toasts.filter((t) => !before.has(t.id)).map((t) => t.type + '|' + t.message).join('\n')));)",
                          "{\"action\":" + json::quote(action) + ",\"name\":\"base\"}");
  };
  struct Case {
    const char* action;
    const char* page_prefix;
    const char* log_line;
  } cases[] = {
      {"downloadModel", "Fehler beim Herunterladen: ",
       "[voxtrell_lib::transcribe] [warning] Download des Modells 'base' fehlgeschlagen: "},
      {"pullOllamaModel", "", "[voxtrell_lib::ollama] [warning] Ollama-Modell 'base' konnte nicht geladen werden: "},
  };

  // shown: the page tells, no notification
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto told = through_page(c.action);
    ASSERT_TRUE(told) << told.error();
    EXPECT_EQ(told->rfind(std::string("error|") + c.page_prefix, 0), 0u) << *told;
    EXPECT_TRUE(program.wait_log(c.log_line)) << program.log();
  }
  EXPECT_FALSE(desktop.wait_for(1, 1s)) << "told by a notification with the window shown";

  ASSERT_TRUE(program.close_main_window());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.action);
    auto told = through_page(c.action);
    ASSERT_TRUE(told) << told.error();
    const std::string page_text = told->substr(told->find('|') + 1);
    EXPECT_EQ(told->rfind(std::string("error|") + c.page_prefix, 0), 0u) << *told;
    ASSERT_TRUE(desktop.wait_for(i + 1)) << program.log();
    EXPECT_EQ(desktop.received().at(i).body, page_text);
    const std::string log = program.log();
    EXPECT_EQ(count(log, c.log_line), 2u) << log;
  }
  // the download left nothing behind
  EXPECT_FALSE(std::filesystem::exists(program.data_dir() / "models" / "ggml-base.bin"));
  EXPECT_FALSE(std::filesystem::exists(program.data_dir() / "models" / "ggml-base.tmp"));
}

// In a Wayland session (here one whose compositor cannot even be reached, with GTK asked for
// its Wayland backend) the program still comes up as an X11 client, and says once, in the page
// and the log, what works there and what does not.
TEST_F(ProgramDictationTold, AWaylandSessionRunsOnX11AndIsToldOnceAtStart) {
  RealProgram program;
  RealProgram::Options options;
  options.env["XDG_SESSION_TYPE"] = "wayland";
  options.env["WAYLAND_DISPLAY"] = "voxtrell-test-no-compositor";
  options.env["GDK_BACKEND"] = "wayland";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(program.main_window().empty()) << "no X11 main window";

  const std::string told =
      "warning|Wayland-Sitzung: Hotkey und Einfügen erreichen nur X11-Anwendungen. Für alle Anwendungen eine "
      "X11-Sitzung („on Xorg“) wählen.";
  EXPECT_TRUE(test::wait_until([&] { return notices(program).find(told) != std::string::npos; }))
      << notices(program);
  const std::string warning = "[voxtrell_lib] [warning] Wayland-Sitzung erkannt: ";
  EXPECT_TRUE(program.wait_log(warning)) << program.log();
  EXPECT_EQ(count(program.log(), warning), 1u) << program.log();
  // the main window was shown: the page told, no notification
  EXPECT_FALSE(desktop.wait_for(1, 1s));
  // and the program works: it answers its page
  EXPECT_TRUE(program.invoke("get_settings").ok);
}

}  // namespace voxtrell
