// A whole dictation through the dispatcher on the test desktop's sound server: real capture of
// spoken audio, the real recogniser on a synthetic model, the history file and a loopback Ollama.
// Only the clipboard is a recording stand-in here; the paste into another program is proven
// against the real program by the whole-program tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "commands/commands.hpp"
#include "dictation/pipeline.hpp"
#include "paste/paste.hpp"
#include "loopback_http.hpp"
#include "recording_paste.hpp"
#include "ollama/cleanup.hpp"
#include "settings/history.hpp"
#include "speech.hpp"
#include "synth_whisper_model.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

TEST(DictationOnTheDesktop, SpokenAudioToHistoryCleanUpAndPaste) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test desktop's sound server (scripts/test.sh)";
  test::TempDataHome home;
  const auto speech = test::make_speech(home.base());
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  ASSERT_EQ(synth::write_model(model_file_path("base"), synth::tiny_shape()), "");

  std::string chat_request;
  test::LoopbackServer ollama([&chat_request](httplib::Server& s) {
    s.Post("/api/chat", [&chat_request](const httplib::Request& req, httplib::Response& res) {
      chat_request = req.body;
      res.set_content("{\"message\":{\"role\":\"assistant\",\"content\":\"Bereinigt.\"},\"done\":true}",
                      "application/json");
    });
  });

  AppSettings settings;
  settings.ollama_enabled = true;
  test::FakeApp app(settings);
  test::RecordingPaste clipboard;
  DictationSteps steps = real_dictation_steps();
  steps.clean_up = [&](const std::string& text, const AppSettings& s) {
    return ollama::clean_up_text(ollama.url(), text, s.ollama_model, s.language, s.tone_filter);
  };
  steps.paste = [&](const std::string& text, bool auto_paste) {
    return paste_text(text, clipboard, auto_paste ? PasteKeys::Send : PasteKeys::ClipboardOnly);
  };
  CommandTable table = build_command_table();
  register_dictation_commands(table, steps);
  Dispatcher d(std::move(table));

  auto start = d.call(app, "start_recording");
  ASSERT_TRUE(start.ok) << start.value;
  ASSERT_TRUE(test::play_into("feed_a", speech));
  auto stop = d.call(app, "stop_recording");

  // the recogniser on random weights says nonsense, possibly nothing at all
  auto history = load_history();
  ASSERT_EQ(history.entries.size(), 1u) << stop.value;
  const auto& entry = history.entries[0];
  EXPECT_EQ(entry.model, "base");
  EXPECT_GT(entry.duration_secs, 3.0f);  // the spoken sentence lasts about five seconds
  std::vector<std::string> states;
  for (const auto& e : app.events_named("overlay-state")) states.push_back(e.payload);
  if (entry.raw_text.empty()) {
    EXPECT_FALSE(stop.ok);
    EXPECT_EQ(stop.value, "Kein Text zum Einfügen");
    EXPECT_EQ(states, (std::vector<std::string>{"\"recording\"", "\"transcribing\"", "\"done\""}));
    EXPECT_TRUE(clipboard.texts().empty());
  } else {
    ASSERT_TRUE(stop.ok) << stop.value;
    EXPECT_EQ(stop.value, "\"Bereinigt.\"");
    EXPECT_EQ(states, (std::vector<std::string>{"\"recording\"", "\"transcribing\"", "\"cleaning\"", "\"done\""}));
    EXPECT_EQ(entry.cleaned_text, std::optional<std::string>("Bereinigt."));
    EXPECT_NE(chat_request.find(json::quote(entry.raw_text).substr(1)), std::string::npos) << chat_request;
    EXPECT_EQ(clipboard.texts(), std::vector<std::string>{"Bereinigt."});
  }
  EXPECT_FALSE(app.state().is_capture_running());
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto ops = app.window_ops();
        return !ops.empty() && ops.back() == "hide overlay";
      },
      5s));
}

// The page may send a stop or a cancel while its start still waits for the main thread (the
// overlay); the capture work then happens in the order the page sent the commands, so the
// microphone never stays open with nobody to stop it.
TEST(DictationOnTheDesktop, AStopOrCancelSentDuringAStartActsOnThatStart) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test desktop's sound server (scripts/test.sh)";
  for (const char* ender : {"cancel_recording", "stop_recording"}) {
    SCOPED_TRACE(ender);
    test::TempDataHome home;
    home.place_model();
    test::FakeApp app;
    test::Gate overlay_shown;
    std::atomic<bool> start_waiting{false};
    app.before_show = [&](std::string_view) {
      start_waiting = true;
      overlay_shown.wait(std::chrono::seconds(10));
    };
    Dispatcher d(build_command_table());
    std::promise<Reply> start_reply, end_reply;
    d.handle(app, "start_recording", "{}", [&](Reply r) { start_reply.set_value(std::move(r)); });
    ASSERT_TRUE(test::wait_until([&] { return start_waiting.load(); }));
    d.handle(app, ender, "{}", [&](Reply r) { end_reply.set_value(std::move(r)); });
    // the later command waits for the start instead of overtaking it
    auto end_future = end_reply.get_future();
    EXPECT_EQ(end_future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    overlay_shown.open();
    EXPECT_TRUE(start_reply.get_future().get().ok);
    end_future.get();
    EXPECT_FALSE(app.state().is_capture_running());
    EXPECT_FALSE(app.state().recording_active->load());
  }
}
