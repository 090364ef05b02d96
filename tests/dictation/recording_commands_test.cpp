// The recording commands through the dispatcher, on the test desktop's sound server: overlay,
// level events, tray image, refusal of a second start, cancel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "commands/commands.hpp"
#include "commands/dispatcher.hpp"
#include "dictation/recording.hpp"
#include "private_pulse.hpp"
#include "tray/tray_image.hpp"
#include "speech.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

using namespace std::chrono_literals;

bool same_image(const RgbaImage& a, const RgbaImage& b) {
  return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

std::size_t count_named(const std::vector<test::RecordedEvent>& ev, const std::string& name) {
  return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const auto& e) { return e.name == name; }));
}

class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "PULSE_SERVER is not set: run inside the test desktop (scripts/test.sh)";
    home.place_model();  // a recording starts only with the chosen model's file in place
  }
  void TearDown() override { (void)d.call(app, "cancel_recording"); }

  std::size_t levels() const { return app.events_named("audio-level").size(); }
  bool wait_levels(std::size_t n) {
    return app.wait_for_events([n](const auto& ev) { return count_named(ev, "audio-level") >= n; });
  }
  bool wait_idle_image() {
    return test::wait_until([&] {
      auto imgs = app.tray_images();
      return !imgs.empty() && same_image(imgs.back(), idle_tray_icon());
    });
  }

  test::TempDataHome home;
  test::FakeApp app;
  Dispatcher d{build_command_table()};
};

TEST_F(RecordingCommands, SilentRecordingThenSecondStartThenCancel) {
  test::LogCapture logs;
  EXPECT_EQ(d.call(app, "is_recording").value, "false");
  auto start = d.call(app, "start_recording");
  ASSERT_TRUE(start.ok) << start.value;
  EXPECT_EQ(start.value, "null");
  EXPECT_TRUE(logs.contains("info voxtrell_lib Aufnahme gestartet"));
  EXPECT_EQ(d.call(app, "is_recording").value, "true");
  const auto ops = app.window_ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "show overlay"), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "on_top overlay true"), ops.end());

  // silence: 0.0 to the overlay only, the tray painted once for bucket 0
  ASSERT_TRUE(wait_levels(6));
  for (const auto& e : app.events_named("audio-level")) {
    EXPECT_EQ(e.target, "overlay");
    EXPECT_EQ(e.payload, "0.0");
  }
  auto imgs = app.tray_images();
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_TRUE(same_image(imgs[0], tray_icon_for_level(0.0f)));

  // a second start is refused; it has shown the overlay again and the capture goes on
  auto again = d.call(app, "start_recording");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Aufnahme läuft bereits");
  EXPECT_EQ(app.events_named("overlay-state").size(), 2u);
  EXPECT_EQ(d.call(app, "is_recording").value, "true");
  const auto before = levels();
  ASSERT_TRUE(wait_levels(before + 2));

  auto cancel = d.call(app, "cancel_recording");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, "null");
  EXPECT_TRUE(logs.contains("info voxtrell_lib Aufnahme abgebrochen"));
  const auto at_cancel = levels();
  EXPECT_EQ(d.call(app, "is_recording").value, "false");
  EXPECT_EQ(app.window_ops().back(), "hide overlay");
  ASSERT_TRUE(wait_idle_image()) << "the tray did not return to the idle image";
  // at most the pass in progress sends one more level; then the task has ended
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(levels(), at_cancel + 1);
  EXPECT_EQ(app.events_named("overlay-state").size(), 2u);  // the cancel sends no state
}

TEST_F(RecordingCommands, SpeechMovesTheLevelAndRepaintsTheTray) {
  const auto wav = test::make_speech(home.base());
  ASSERT_FALSE(wav.empty());
  auto start = d.call(app, "start_recording");
  ASSERT_TRUE(start.ok) << start.value;
  ASSERT_TRUE(test::play_into("feed_a", wav));
  (void)d.call(app, "cancel_recording");
  ASSERT_TRUE(wait_idle_image());

  float loudest = 0;
  for (const auto& e : app.events_named("audio-level")) loudest = std::max(loudest, std::stof(e.payload));
  EXPECT_GT(loudest, 0.3f);
  EXPECT_LE(loudest, 1.0f);
  // one paint per change of tenths, and the idle image at the end
  const auto imgs = app.tray_images();
  EXPECT_GE(imgs.size(), 4u);
  for (std::size_t i = 1; i + 1 < imgs.size(); ++i) EXPECT_FALSE(same_image(imgs[i], imgs[i - 1])) << i;
}

TEST_F(RecordingCommands, DeviceList) {
  auto r = d.call(app, "list_audio_devices");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value,
            R"([{"id":"Test Mic A","name":"Test Mic A","is_default":true},)"
            R"({"id":"Test Mic B","name":"Test Mic B","is_default":false},)"
            R"({"id":"Test Mic C","name":"Test Mic C","is_default":false}])");
}

// The limit runs from the playing stream on the native clock, and goes once to the main page,
// which stops as a press would. A recording that ended first, or a newer one, is not stopped by
// an earlier recording's limit; a start refused beside a recording leaves it its limit.
TEST_F(RecordingCommands, TheMaximumDurationIsSentOnceToTheMainPageForItsOwnRecordingOnly) {
  test::LogCapture logs;
  const auto reached = [&] { return app.events_named("max-duration-reached"); };
  app.state().settings.max_duration_secs = 1;
  ASSERT_TRUE(d.call(app, "start_recording").ok);
  ASSERT_TRUE(d.call(app, "cancel_recording").ok);
  app.state().settings.max_duration_secs = 3;
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.call(app, "start_recording").ok);
  EXPECT_EQ(d.call(app, "start_recording").value, "Aufnahme läuft bereits");

  ASSERT_TRUE(app.wait_for_events([](const auto& ev) { return count_named(ev, "max-duration-reached") >= 1; }, 20s))
      << "no maximum sent";
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
  std::cout << "sent " << after << " s after the second start (limit 3 s)\n";
  EXPECT_GE(after, 2.9) << "the first recording's limit stopped the second one";
  ASSERT_EQ(reached().size(), 1u);
  EXPECT_EQ(reached()[0].target, "main");
  EXPECT_EQ(reached()[0].payload, "null");
  EXPECT_TRUE(logs.contains("info voxtrell_lib Maximale Aufnahmedauer erreicht (3 s)"));
  // the page's stop ends it; until then the capture goes on, and nothing is sent again
  EXPECT_EQ(d.call(app, "is_recording").value, "true");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reached().size(), 1u);
}

TEST(RecordingLimit, IsTheSettingWithAtLeastOneSecond) {
  for (auto [setting, secs] : {std::pair{0u, 1}, {1u, 1}, {10u, 10}, {300u, 300}, {3600u, 3600}})
    EXPECT_EQ(recording_limit(setting).count(), secs) << setting;
}

// The chosen microphone goes away during a recording (its module unloaded from a sound server of
// the test's own): the main page is told at once, and with its window closed the desktop too. What
// was captured until then is still there for the stop.
TEST(MicrophoneLost, TheMainPageIsToldAndWhatWasCapturedIsKept) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "run inside the test desktop (scripts/test.sh)";
  for (const bool main_shown : {true, false}) {
    SCOPED_TRACE(main_shown ? "main window shown" : "main window closed");
    test::PrivatePulse server("");
    ASSERT_TRUE(server.ready()) << server.error();
    const std::string mic = test::trim(test::run_out(
        {"pactl", "--server=" + server.server(), "load-module", "module-sine-source", "source_name=p_mic",
         "rate=48000", "source_properties=device.description=Sine"}));
    ASSERT_FALSE(mic.empty());
    (void)test::run_out({"pactl", "--server=" + server.server(), "set-default-source", "p_mic"});
    test::ScopedEnv env("PULSE_SERVER", server.server());
    test::TempDataHome home;
    home.place_model();
    test::FakeApp app;
    Dispatcher d{build_command_table()};
    test::LogCapture logs;
    if (!main_shown) app.hide_window("main");

    ASSERT_TRUE(d.call(app, "start_recording").ok) << logs.count("");
    ASSERT_TRUE(app.wait_for_events([](const auto& ev) { return count_named(ev, "audio-level") >= 4; }));
    (void)test::run_out({"pactl", "--server=" + server.server(), "unload-module", mic});
    ASSERT_TRUE(app.wait_for_events([](const auto& ev) { return count_named(ev, "microphone-lost") >= 1; }, 20s))
        << "nobody was told";
    const auto lost = app.events_named("microphone-lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].target, "main");
    EXPECT_TRUE(logs.contains("warning voxtrell_lib Mikrofon getrennt, Aufnahme beendet: "));
    EXPECT_TRUE(logs.contains("error voxtrell_lib::audio Audio-Stream Fehler: "));
    // the desktop is told right after the page, by the same task
    const auto told = main_shown ? std::vector<std::string>{} : std::vector<std::string>{"Mikrofon getrennt, Aufnahme beendet"};
    test::wait_until([&] { return app.notifications() == told; });
    EXPECT_EQ(app.notifications(), told);

    auto samples = stop_capture(app.state());
    ASSERT_TRUE(samples.ok()) << samples.error();
    EXPECT_GT(samples->size(), 1600u) << "less than 0.1 s kept";
    (void)d.call(app, "cancel_recording");
  }
}

}  // namespace
}  // namespace voxtrell
