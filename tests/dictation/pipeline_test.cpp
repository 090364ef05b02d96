// The dictation pipeline's order of steps and events, its history rule and each failure row,
// through the dispatcher. The steps are the real ones where they run anywhere (recogniser on a
// missing model, clean-up against loopback servers, history file) and recording stand-ins where a
// fault must be provoked or the desktop is needed (capture, clipboard).
#include <gtest/gtest.h>

#include <atomic>

#include "commands/commands.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/windows.hpp"
#include "audio/capture.hpp"
#include "paste/paste.hpp"
#include "loopback_http.hpp"
#include "recording_paste.hpp"
#include "ollama/cleanup.hpp"
#include "settings/history.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/transcription.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

namespace {

// Builds the body an Ollama /api/chat answer carries, with the given text as the message content;
// json::quote escapes it, so chat_reply("\"\"") sends content that is literally two quote
// characters, as the "empty once repaired" row needs.
std::string chat_reply(const std::string& content) {
  return "{\"model\":\"llama3.2\",\"message\":{\"role\":\"assistant\",\"content\":" + json::quote(content) +
         "},\"done\":true}";
}

// One dictation ready to stop: a temporary data home, a fake app, a recording clipboard and steps
// that read this object's fields, so a test sets samples, transcription or ollama_url before
// stop() to choose a path; members are built in declaration order, so no_ollama exists before
// ollama_url asks for its url.
struct Dictation {
  test::TempDataHome home;
  test::FakeApp app;
  test::RecordingPaste clipboard;
  DictationSteps steps;
  // 32000 silent samples; the full run expects duration_secs 2.0 from them, that is 32000 / 16000.
  std::vector<float> samples = std::vector<float>(16000 * 2, 0.0f);
  // While set, this text is the transcription as is; reset, the real transcribe_audio runs, and
  // without a model file it fails with "Modell 'base' nicht gefunden", as the failure rows expect.
  std::optional<std::string> transcription = std::string("hallo welt");
  // A port where nothing listens, so by default a clean-up fails with "error sending request";
  // tests that need an answer point ollama_url at a LoopbackServer instead.
  test::RefusingPort no_ollama;
  std::string ollama_url = no_ollama.url();  // nothing listens
  // Counts calls of the clean-up step, so the table can prove it is skipped when clean-up is off,
  // when the text is empty, or when it was only switched on after the stop.
  std::atomic<int> cleanups{0};

  Dictation() {
    // An emptied samples vector stands for a recording without audio and gives the error the
    // no-samples rows expect as the reply.
    steps.stop_capture = [this](App&) -> Result<std::vector<float>> {
      if (samples.empty()) return make_error("Keine Audio-Daten aufgenommen");
      return samples;
    };
    // Receives the settings as the pipeline read them at the stop, not the live ones;
    // SettingsAreCopiedOnceAfterTheStop depends on that.
    steps.transcribe = [this](App& a, const std::vector<float>& s, const AppSettings& settings) -> Result<std::string> {
      if (!transcription) return transcribe_audio(a.runtime(), s, settings);  // the real one
      return *transcription;
    };
    // Reads ollama_url when called, not when built, so a test may move it to a loopback server
    // after the constructor.
    steps.clean_up = [this](const std::string& text, const AppSettings& s) {
      ++cleanups;
      return ollama::clean_up_text(ollama_url, text, s.ollama_model, s.language, s.tone_filter);
    };
    // auto_paste picks Send or ClipboardOnly; the clipboard's recorded calls then show whether the
    // focus was checked and ctrl+v pressed.
    steps.paste = [this](const std::string& text, bool auto_paste) {
      return paste_text(text, clipboard, auto_paste ? PasteKeys::Send : PasteKeys::ClipboardOnly);
    };
  }

  // Builds a fresh table and registers the dictation commands with the current steps on every
  // call, so steps a test replaced after construction are the ones used; the reply comes back
  // before the delayed overlay hide.
  Reply stop() {
    CommandTable t = build_command_table();
    register_dictation_commands(t, steps);
    return Dispatcher(std::move(t)).call(app, "stop_recording");
  }

  // Collects the payloads of overlay-state events and checks each went to the overlay; payloads
  // are JSON strings, hence the quotes in the expected states.
  std::vector<std::string> overlay_states() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("overlay-state")) {
      EXPECT_EQ(e.target, "overlay");
      out.push_back(e.payload);
    }
    return out;
  }

  // Waits up to 5 s for a "hide overlay" anywhere in the window log; a run that ends with text
  // hides the overlay only after a delay, so a check right after the reply would miss it.
  bool hidden_later() {
    return test::wait_until(
        [&] {
          auto ops = app.window_ops();
          return std::find(ops.begin(), ops.end(), "hide overlay") != ops.end();
        },
        5s);
  }
};

using States = std::vector<std::string>;

}  // namespace

TEST(Dictation, FullRunWithCleanUpStoresBothTextsAndPastesTheCleanOne) {
  Dictation d;
  test::LoopbackServer ollama([](httplib::Server& s) {
    s.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(chat_reply("Hallo Welt."), "application/json");
    });
  });
  d.ollama_url = ollama.url();
  AppSettings s;
  s.ollama_enabled = true;
  s.model = "tiny";
  d.app.state().settings = s;
  // Set so the test can see the stop clear it; no start command runs, which is why the states
  // below begin with "transcribing".
  d.app.state().recording_active->store(true);
  // Collects log lines from here on, in the form "level target message".
  test::LogCapture logs;

  auto r = d.stop();
  ASSERT_TRUE(r.ok) << r.value;
  // A successful reply carries the pasted text as a JSON string.
  EXPECT_EQ(r.value, "\"Hallo Welt.\"");
  EXPECT_FALSE(d.app.state().recording_active->load());
  EXPECT_EQ(d.overlay_states(), (States{"\"transcribing\"", "\"cleaning\"", "\"done\""}));
  EXPECT_EQ(d.clipboard.texts(), std::vector<std::string>{"Hallo Welt."});
  auto h = load_history();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].raw_text, "hallo welt");
  EXPECT_EQ(h.entries[0].cleaned_text, std::optional<std::string>("Hallo Welt."));
  EXPECT_EQ(h.entries[0].model, "tiny");
  // 32000 / 16000 is exactly 2, so comparing floats with EXPECT_EQ holds.
  EXPECT_EQ(h.entries[0].duration_secs, 2.0f);
  EXPECT_TRUE(logs.contains("info voxtrell_lib Aufnahme gestoppt"));
  EXPECT_TRUE(logs.contains("info voxtrell_lib Textbereinigung: 'hallo welt' -> 'Hallo Welt.'"));
  EXPECT_TRUE(d.hidden_later());
}

TEST(Dictation, RunsThatEndWithoutTextHideTheOverlayAtOnce) {
  struct Case {
    const char* name;
    bool no_samples;
    std::string error;
  } cases[] = {
      {"nothing recorded", true, "Keine Audio-Daten aufgenommen"},
      {"model file missing", false, "Modell 'base' nicht gefunden. Bitte zuerst herunterladen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    if (c.no_samples) d.samples.clear();
    // Both rows use the real recogniser: with samples it fails on the missing model, with none the
    // capture step fails before it.
    d.transcription.reset();  // the real recogniser, with no model file
    d.app.state().recording_active->store(true);
    auto r = d.stop();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
    EXPECT_FALSE(d.app.state().recording_active->load());
    // Only "transcribing" is sent; a run without text sends no "done".
    EXPECT_EQ(d.overlay_states(), States{"\"transcribing\""});
    // A failed run writes no history file at all.
    EXPECT_FALSE(std::filesystem::exists(d.home.file("history.json")));
    EXPECT_TRUE(d.clipboard.texts().empty());
    // hidden before the reply, not 1.5 s later
    EXPECT_EQ(d.app.window_ops(), std::vector<std::string>{"hide overlay"});
    // Waits past the 1.5 s delay a successful run uses, to prove no second hide was scheduled.
    std::this_thread::sleep_for(1700ms);
    EXPECT_EQ(d.app.window_ops(), std::vector<std::string>{"hide overlay"});
  }
}

TEST(Dictation, AFailedRunSparesTheOverlayOfARecordingStartedMeanwhile) {
  Dictation d;
  // A dispatcher with the plain table, used only for the cancel after the failed stop.
  const Dispatcher commands(build_command_table());
  // the next recording is started while the transcription runs, which then fails; the start has
  // got as far as its overlay
  d.steps.transcribe = [&](App& a, const std::vector<float>&, const AppSettings&) -> Result<std::string> {
    // Raising recordings_started marks a newer recording, which the failed run's hide must leave
    // alone; show_overlay adds "show overlay" to the window log.
    a.state().recordings_started.fetch_add(1);
    show_overlay(a);
    return make_error("Modell 'base' nicht gefunden. Bitte zuerst herunterladen.");
  };
  auto r = d.stop();
  EXPECT_FALSE(r.ok);
  (void)commands.call(d.app, "cancel_recording");
  // Counting from the show: exactly one hide follows and it is the last operation, the cancel's.
  auto ops = d.app.window_ops();
  const auto shown = std::find(ops.begin(), ops.end(), "show overlay");
  ASSERT_NE(shown, ops.end());
  // only the cancel hides it
  EXPECT_EQ(std::count(shown, ops.end(), "hide overlay"), 1);
  EXPECT_EQ(ops.back(), "hide overlay");
}

TEST(Dictation, CleanUpRuleAndFallbacks) {
  struct Case {
    const char* name;
    std::string transcription;
    bool ollama_enabled;
    std::optional<std::string> server_reply;  // none: the server is down
    int cleanups;
    States states;
    std::optional<std::string> cleaned_text;
    std::string pasted_or_error;
    bool ok;
    std::string log;
  } cases[] = {
      {"clean-up off", "roh", false, std::nullopt, 0, {"\"transcribing\"", "\"done\""}, std::nullopt, "roh", true, ""},
      {"server down", "roh", true, std::nullopt, 1, {"\"transcribing\"", "\"cleaning\"", "\"done\""}, std::nullopt,
       "roh", true, "warning voxtrell_lib Textbereinigung fehlgeschlagen, verwende Rohtext: error sending request"},
      {"same text back", "roh", true, std::string("roh"), 1, {"\"transcribing\"", "\"cleaning\"", "\"done\""},
       std::nullopt, "roh", true, ""},
      {"one character more", "roh", true, std::string("roh!"), 1, {"\"transcribing\"", "\"cleaning\"", "\"done\""},
       std::string("roh!"), "roh!", true, ""},
      {"an empty answer keeps the raw text", "roh", true, std::string(""), 1,
       {"\"transcribing\"", "\"cleaning\"", "\"done\""}, std::nullopt, "roh", true,
       "warning voxtrell_lib Textbereinigung fehlgeschlagen, verwende Rohtext: Ollama hat eine leere Antwort geliefert"},
      {"an answer far longer than the text keeps the raw text", "roh", true, std::string(200000, 'x'), 1,
       {"\"transcribing\"", "\"cleaning\"", "\"done\""}, std::nullopt, "roh", true,
       "warning voxtrell_lib Textbereinigung fehlgeschlagen, verwende Rohtext: request or response body error"},
      {"blanks only are cleaned and pasted", "   ", true, std::string("anything"), 1,
       {"\"transcribing\"", "\"cleaning\"", "\"done\""}, std::nullopt, "   ", true, ""},
      {"empty text", "", true, std::string("anything"), 0, {"\"transcribing\"", "\"done\""}, std::nullopt,
       "Kein Text zum Einfügen", false, ""},
  };
  // Each row gets its own Dictation and data home, so history and logs never carry over between
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    std::unique_ptr<test::LoopbackServer> server;
    // Without server_reply the url stays at no_ollama and the clean-up fails on the connection.
    if (c.server_reply) {
      // The reply is copied into the handler, which runs on the server's thread.
      server = std::make_unique<test::LoopbackServer>([reply = *c.server_reply](httplib::Server& s) {
        s.Post("/api/chat", [reply](const httplib::Request&, httplib::Response& res) {
          res.set_content(chat_reply(reply), "application/json");
        });
      });
      d.ollama_url = server->url();
    }
    d.transcription = c.transcription;
    d.app.state().settings.ollama_enabled = c.ollama_enabled;
    test::LogCapture logs;
    auto r = d.stop();
    EXPECT_EQ(r.ok, c.ok) << r.value;
    // Successful replies are the quoted pasted text; failures carry the plain error text.
    EXPECT_EQ(r.value, c.ok ? json::quote(c.pasted_or_error) : c.pasted_or_error);
    EXPECT_EQ(d.cleanups.load(), c.cleanups);
    EXPECT_EQ(d.overlay_states(), c.states);
    auto h = load_history();
    // Every row, the empty-text one included, stores exactly one history entry with the raw
    // transcription.
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].raw_text, c.transcription);
    // An answer equal to the raw text, empty, far too long, or given for blank-only text leaves
    // cleaned_text empty; only "roh!" keeps one.
    EXPECT_EQ(h.entries[0].cleaned_text, c.cleaned_text);
    EXPECT_EQ(d.clipboard.texts(), c.ok ? std::vector<std::string>{c.pasted_or_error} : std::vector<std::string>{});
    if (!c.log.empty()) EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_TRUE(d.hidden_later());
  }
}

TEST(Dictation, AnyByteOfDifferenceKeepsTheCleanedText) {
  Dictation d;
  d.transcription = "roh";
  d.app.state().settings.ollama_enabled = true;
  // The clean-up step is replaced with one that appends a single space, so the only difference is
  // one byte.
  d.steps.clean_up = [](const std::string& text, const AppSettings&) -> Result<std::string> { return text + " "; };
  auto r = d.stop();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "\"roh \"");
  EXPECT_EQ(load_history().entries.at(0).cleaned_text, std::optional<std::string>("roh "));
  EXPECT_EQ(d.clipboard.texts(), std::vector<std::string>{"roh "});
}

// With auto-paste off, and with the focus in our own window, the text only goes onto the
// clipboard, and the page learns so before the reply.
TEST(Dictation, AutoPasteOffOrOurOwnFocusLeavesTheTextOnTheClipboardWithoutAKeyPress) {
  struct Case {
    const char* name;
    bool auto_paste;
    bool own_focus;
    std::vector<std::string> calls;
  } cases[] = {
      {"auto-paste on", true, false, {"clipboard hallo welt", "focus?", "ctrl+v"}},
      {"auto-paste off", false, false, {"clipboard hallo welt"}},
      {"auto-paste on, our own window focused", true, true, {"clipboard hallo welt", "focus?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.app.state().settings.auto_paste = c.auto_paste;
    d.clipboard.own_focus = c.own_focus;
    auto r = d.stop();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "\"hallo welt\"");
    EXPECT_EQ(d.clipboard.calls(), c.calls);
    EXPECT_EQ(load_history().entries.at(0).raw_text, "hallo welt");
    EXPECT_EQ(d.overlay_states(), (States{"\"transcribing\"", "\"done\""}));
    const auto told = d.app.events_named("paste-clipboard-only");
    // A sent ctrl+v tells the page nothing; otherwise the main page gets one paste-clipboard-only
    // event with a null payload.
    if (c.calls.back() == "ctrl+v") {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].target, "main");
      EXPECT_EQ(told[0].payload, "null");
    }
    EXPECT_TRUE(d.hidden_later());
  }
}

TEST(Dictation, AHistoryEntryThatCannotBeSavedIsToldToThePageAndOtherwiseAsANotification) {
  for (const bool main_visible : {true, false}) {
    SCOPED_TRACE(main_visible ? "main window shown" : "main window closed");
    Dictation d;
    // A hidden main window chooses the notification path instead of the page.
    if (!main_visible) d.app.hide_window("main");
    // A folder at history.json makes the save fail, yet the dictation still replies with the text
    // and pastes it.
    std::filesystem::create_directories(d.home.file("history.json"));  // a folder in the file's place
    test::LogCapture logs;
    auto r = d.stop();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "\"hallo welt\"");
    EXPECT_EQ(logs.count("warning voxtrell_lib Verlauf konnte nicht gespeichert werden: "), 1u);
    EXPECT_EQ(d.overlay_states(), (States{"\"transcribing\"", "\"done\""}));
    EXPECT_EQ(d.clipboard.texts(), std::vector<std::string>{"hallo welt"});
    EXPECT_TRUE(d.hidden_later());

    const auto told = d.app.events_named("history-save-failed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "main");
    // The event's payload is the reason as a JSON string; the same reason must appear in the log
    // and in the notification.
    auto parsed = json::parse(told[0].payload);
    ASSERT_TRUE(parsed && parsed->type == json::Type::String) << told[0].payload;
    const std::string reason = parsed->text;
    EXPECT_TRUE(logs.contains("Verlauf konnte nicht gespeichert werden: " + reason)) << reason;
    const auto notes = d.app.notifications();
    if (main_visible) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0], "Verlauf konnte nicht gespeichert werden: " + reason);
    }
  }
}

TEST(Dictation, AFailedStopIsANotificationOnlyWhileTheMainWindowIsNotVisible) {
  struct Case {
    const char* name;
    bool main_visible;
    bool no_samples;
    std::optional<std::string> transcription;  // none: the real recogniser, without a model
    std::string error;
  } cases[] = {
      {"no model, window closed", false, false, std::nullopt, "Modell 'base' nicht gefunden. Bitte zuerst herunterladen."},
      {"no samples, window closed", false, true, std::string("x"), "Keine Audio-Daten aufgenommen"},
      {"empty text, window closed", false, false, std::string(""), "Kein Text zum Einfügen"},
      {"no model, window shown", true, false, std::nullopt, "Modell 'base' nicht gefunden. Bitte zuerst herunterladen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    if (!c.main_visible) d.app.hide_window("main");
    if (c.no_samples) d.samples.clear();
    d.transcription = c.transcription;
    auto r = d.stop();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
    // While the main window is hidden, the notification is exactly the reply's error text; while
    // shown, there is none.
    EXPECT_EQ(d.app.notifications(), c.main_visible ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

TEST(Dictation, SettingsAreCopiedOnceAfterTheStop) {
  Dictation d;
  d.app.state().settings.model = "tiny";
  // Changes the live settings under settings_mutex during the transcription and returns the model
  // it was handed; reply "tiny" and zero clean-ups prove the run kept its own copy taken before,
  // although clean-up was switched on meanwhile.
  d.steps.transcribe = [&d](App& a, const std::vector<float>&, const AppSettings& s) -> Result<std::string> {
    // a save while the transcription runs applies to the next dictation
    std::lock_guard lock(a.state().settings_mutex);
    a.state().settings.model = "small";
    a.state().settings.ollama_enabled = true;
    return s.model;
  };
  auto r = d.stop();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "\"tiny\"");
  EXPECT_EQ(d.cleanups.load(), 0);
  EXPECT_EQ(load_history().entries.at(0).model, "tiny");
}

TEST(Dictation, LongTextsAreLoggedAsExcerptsOnCharacterBoundaries) {
  Dictation d;
  // 29 ASCII bytes, then an "ä" across bytes 30 and 31
  const std::string raw = std::string(29, 'a') + "\xC3\xA4" + "rest";
  d.transcription = raw;
  test::LoopbackServer ollama([](httplib::Server& s) {
    s.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(chat_reply("kurz"), "application/json");
    });
  });
  d.ollama_url = ollama.url();
  d.app.state().settings.ollama_enabled = true;
  test::LogCapture logs;
  auto r = d.stop();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(logs.contains("Textbereinigung: '" + std::string(29, 'a') + "' -> 'kurz'"));
}

TEST(Dictation, APendingHideSparesANewerRecording) {
  // the next recording starts before the earlier hide is due; it may also be stopped already
  for (const bool still_recording : {true, false}) {
    SCOPED_TRACE(still_recording ? "still recording" : "already stopped");
    Dictation d;
    // This stop schedules the delayed hide of the overlay.
    ASSERT_TRUE(d.stop().ok);
    // A newer recording counted before the hide is due; with recording_active true or false alike
    // no hide follows, so the counter alone spares it.
    d.app.state().recordings_started.fetch_add(1);
    d.app.state().recording_active->store(still_recording);
    // Longer than the hide's delay, so a hide that was going to happen would be in the log by now.
    std::this_thread::sleep_for(2500ms);
    auto ops = d.app.window_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "hide overlay"), 0);
  }
  // the same when the start is the real command (its capture is ended again right away)
  if (std::getenv("PULSE_SERVER")) {
    Dictation d;
    d.home.place_model();
    ASSERT_TRUE(d.stop().ok);
    // The real start, whose capture is ended right away so no microphone stays open after the
    // test.
    Dispatcher(build_command_table()).call(d.app, "start_recording");
    d.app.state().recording_active->store(false);
    (void)stop_capture(d.app.state());
    std::this_thread::sleep_for(2500ms);
    auto ops = d.app.window_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "hide overlay"), 0);
  }
  // without a newer recording the hide happens
  Dictation e;
  ASSERT_TRUE(e.stop().ok);
  EXPECT_TRUE(e.hidden_later());
}

// Deleting the model a dictation needs would lose its speech: refused while the recording or
// its transcription runs, allowed for other models and once the dictation is over.
TEST(Dictation, TheModelInUseIsNotDeleted) {
  Dictation d;
  d.home.place_model("base");
  d.home.place_model("tiny");
  const Dispatcher commands(build_command_table());
  auto del = [&](const char* name) {
    return commands.call(d.app, "delete_model", std::string("{\"modelName\":\"") + name + "\"}");
  };
  // While a recording runs, the model in the settings ("base") cannot be deleted.
  d.app.state().recording_active->store(true);
  auto refused = del("base");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Modell wird gerade verwendet");
  EXPECT_TRUE(std::filesystem::exists(model_file_path("base")));

  std::vector<Reply> during;
  // During the transcription "base" is still refused; after the settings switch to "tiny",
  // deleting "tiny" is allowed, since this run loads its own copy's model, "base".
  d.steps.transcribe = [&](App&, const std::vector<float>&, const AppSettings& s) -> Result<std::string> {
    during.push_back(del("base"));
    // a model chosen meanwhile is not the one this transcription loads
    {
      std::lock_guard lock(d.app.state().settings_mutex);
      d.app.state().settings.model = "tiny";
    }
    during.push_back(del("tiny"));
    return s.model;
  };
  auto r = d.stop();
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(during.size(), 2u);
  EXPECT_FALSE(during[0].ok);
  EXPECT_EQ(during[0].value, "Modell wird gerade verwendet");
  EXPECT_TRUE(during[1].ok) << during[1].value;
  EXPECT_TRUE(std::filesystem::exists(model_file_path("base")));
  EXPECT_FALSE(std::filesystem::exists(model_file_path("tiny")));

  // the dictation is over
  auto after = del("base");
  EXPECT_TRUE(after.ok) << after.value;
  EXPECT_FALSE(std::filesystem::exists(model_file_path("base")));
}

// A clean-up that fails goes on with the raw text and tells the user, in the page or while the
// main window is not visible as a notification; an answer the clean-up turns down does not.
TEST(Dictation, AFailedCleanUpIsToldAndARefusedAnswerIsNot) {
  struct Case {
    const char* name;
    // Status 0 starts no server, so ollama_url stays at no_ollama.
    int status;  // 0: nothing listens
    std::string body;
    std::string reason_start;  // empty: nothing is told
  } cases[] = {
      {"server down", 0, "", "error sending request for url ("},
      {"model missing", 404, R"({"error":"model 'llama3.2' not found, try pulling it first"})",
       R"(Ollama-Fehler: {"error":"model 'llama3.2' not found, try pulling it first"})"},
      {"error answer", 500, R"({"error":"out of memory"})", R"(Ollama-Fehler: {"error":"out of memory"})"},
      {"empty answer", 200, chat_reply(""), ""},
      {"empty once repaired", 200, chat_reply("\"\""), ""},
      {"far too long", 200, chat_reply(std::string(200000, 'x')), ""},
  };
  for (const auto& c : cases) {
    for (const bool main_visible : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (main_visible ? ", main window shown" : ", main window closed"));
      Dictation d;
      std::unique_ptr<test::LoopbackServer> server;
      if (c.status != 0) {
        // c is taken by reference; it stays valid because the server is gone before the loop moves
        // on.
        server = std::make_unique<test::LoopbackServer>([&c](httplib::Server& s) {
          s.Post("/api/chat", [&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
          });
        });
        d.ollama_url = server->url();
      }
      if (!main_visible) d.app.hide_window("main");
      d.app.state().settings.ollama_enabled = true;
      test::LogCapture logs;
      auto r = d.stop();
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value, "\"hallo welt\"");
      EXPECT_EQ(d.clipboard.texts(), std::vector<std::string>{"hallo welt"});
      // No row keeps a cleaned text: failures and refused answers alike fall back to the raw text.
      EXPECT_FALSE(load_history().entries.at(0).cleaned_text);
      // Every row logs the one warning, but only rows with a reason_start tell the page; the
      // empty, empty-once-repaired and far-too-long answers are logged only.
      EXPECT_EQ(logs.count("warning voxtrell_lib Textbereinigung fehlgeschlagen, verwende Rohtext: "), 1u);

      const auto told = d.app.events_named("cleanup-failed");
      const auto notes = d.app.notifications();
      if (c.reason_start.empty()) {
        EXPECT_TRUE(told.empty());
        EXPECT_TRUE(notes.empty());
        continue;
      }
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].target, "main");
      auto reason = json::parse(told[0].payload);
      ASSERT_TRUE(reason && reason->type == json::Type::String) << told[0].payload;
      // rfind with position 0 matches only at the start, so this checks a prefix.
      EXPECT_EQ(reason->text.rfind(c.reason_start, 0), 0u) << reason->text;
      EXPECT_TRUE(logs.contains("Textbereinigung fehlgeschlagen, verwende Rohtext: " + reason->text));
      if (main_visible) {
        EXPECT_TRUE(notes.empty());
      } else {
        // The notification words it differently from the log: "Rohtext verwendet" rather than
        // "verwende Rohtext".
        EXPECT_EQ(notes, std::vector<std::string>{"Textbereinigung fehlgeschlagen, Rohtext verwendet: " + reason->text});
      }
    }
  }
}
