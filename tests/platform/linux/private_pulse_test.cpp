// The real sound-server layer against servers the test starts itself: one without any
// microphone, one that dies during a recording, and an address where nothing listens.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <utility>

#include "commands/commands.hpp"
#include "commands/dispatcher.hpp"
#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "private_pulse.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

// Only a sink: its monitor is the server's default source, and a monitor is no microphone.
constexpr const char* kNoMicrophone = "load-module module-null-sink sink_name=p_out\n";

TEST(NoMicrophone, EmptyListAndEveryStartFails) {
  test::PrivatePulse server(kNoMicrophone);
  ASSERT_TRUE(server.ready()) << server.error();
  auto host = make_pulse_audio_host(server.server());
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_EQ(audio_devices_to_json(list_input_devices(*host)), "[]");

  for (const char* setting : {"", "default", "Test Mic A"}) {
    test::LogCapture logs;
    AppState state;
    state.settings.audio_device = setting;
    auto r = start_capture(state, *host);
    ASSERT_FALSE(r.ok()) << setting;
    EXPECT_EQ(r.error(), "Kein Mikrofon gefunden") << setting;
    EXPECT_FALSE(state.is_capture_running());
    if (std::string(setting) == "Test Mic A")
      EXPECT_TRUE(logs.contains("warning voxtrell_lib::audio Gerät 'Test Mic A' nicht gefunden, verwende Standard"));
  }
}

// The commands on the same server: the failed start takes its overlay down again, sends no
// level, says why in the log and, while the main window is not visible, as a notification; the
// page's later cancel changes nothing.
TEST(NoMicrophone, RecordingCommands) {
  test::PrivatePulse server(kNoMicrophone);
  ASSERT_TRUE(server.ready()) << server.error();
  test::ScopedEnv env("PULSE_SERVER", server.server());
  for (const bool main_visible : {true, false}) {
    SCOPED_TRACE(main_visible ? "main window shown" : "main window closed");
    test::TempDataHome home;
    home.place_model();
    test::FakeApp app;
    if (!main_visible) app.hide_window("main");
    Dispatcher d(build_command_table());

    auto list = d.call(app, "list_audio_devices");
    EXPECT_TRUE(list.ok);
    EXPECT_EQ(list.value, "[]");

    test::LogCapture logs;
    auto start = d.call(app, "start_recording");
    EXPECT_FALSE(start.ok);
    EXPECT_EQ(start.value, "Kein Mikrofon gefunden");
    EXPECT_TRUE(logs.contains("warning voxtrell_lib Aufnahme konnte nicht gestartet werden: Kein Mikrofon gefunden"));
    EXPECT_FALSE(app.state().recording_active->load());
    auto states = app.events_named("overlay-state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].target, "overlay");
    EXPECT_EQ(states[0].payload, "\"recording\"");
    auto ops = app.window_ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "hide overlay");
    EXPECT_EQ(d.call(app, "is_recording").value, "false");
    EXPECT_EQ(app.notifications(),
              main_visible ? std::vector<std::string>{} : std::vector<std::string>{"Kein Mikrofon gefunden"});

    // no level task: nothing arrives within a few passes' time
    EXPECT_FALSE(app.wait_for_events(
        [](const auto& ev) {
          return std::any_of(ev.begin(), ev.end(), [](const auto& e) { return e.name == "audio-level"; });
        },
        std::chrono::milliseconds(300)));

    auto cancel = d.call(app, "cancel_recording");
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.value, "null");
    EXPECT_FALSE(app.state().recording_active->load());
    EXPECT_EQ(app.window_ops().back(), "hide overlay");
    EXPECT_EQ(app.events_named("overlay-state").size(), 1u);  // the cancel sends no state
  }
}

// A server that stops answering (stopped by a signal, as a frozen one): the device list waits
// for it off the main loop, and every other command answers meanwhile.
TEST(FrozenServer, TheDeviceListWaitsOffTheMainLoopAndRepliesTheSame) {
  test::PrivatePulse server(
      "load-module module-null-sink sink_name=p_out\n"
      "load-module module-remap-source source_name=p_mic master=p_out.monitor "
      "source_properties=\"device.description='Private Mic'\"\n"
      "set-default-source p_mic\n");
  ASSERT_TRUE(server.ready()) << server.error();
  test::ScopedEnv env("PULSE_SERVER", server.server());
  test::TempDataHome home;
  test::FakeApp app;
  Dispatcher d(build_command_table());
  const auto live = d.call(app, "list_audio_devices");
  ASSERT_TRUE(live.ok) << live.value;
  ASSERT_EQ(live.value, R"([{"id":"Private Mic","name":"Private Mic","is_default":true}])");

  // the server must run again before it is ended, and before the test's end
  test::Frozen frozen(server.pid());
  ASSERT_TRUE(frozen.stopped());

  // this thread plays the main loop: the call returns before the frozen server could answer
  auto promise = std::make_shared<std::promise<Reply>>();
  auto listed = promise->get_future();
  d.handle(app, "list_audio_devices", "{}", [promise](Reply r) { promise->set_value(std::move(r)); });
  EXPECT_EQ(listed.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the list ran on the main loop";
  // short commands, sync and async, answer while the list waits
  EXPECT_EQ(d.call(app, "is_recording").value, "false");
  EXPECT_TRUE(d.call(app, "get_settings").ok);
  EXPECT_TRUE(d.call(app, "get_model_status").ok);
  EXPECT_EQ(listed.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the server answered while stopped";

  frozen.resume();
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no reply once the server ran again";
  const auto reply = listed.get();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, live.value);
}

TEST(UnreachableServer, NoDevicesAndTheListingErrorNamed) {
  const std::string nowhere = "unix:" + (std::filesystem::temp_directory_path() / "voxtrell-no-server/native").string();
  auto host = make_pulse_audio_host(nowhere);
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_TRUE(list_input_devices(*host).empty());

  auto by_name = choose_input_device(*host, "Test Mic A");
  ASSERT_FALSE(by_name.ok());
  EXPECT_EQ(by_name.error(), "Fehler beim Auflisten der Geräte: Connection refused");
  auto by_default = choose_input_device(*host, "");
  ASSERT_FALSE(by_default.ok());
  EXPECT_EQ(by_default.error(), "Kein Mikrofon gefunden");
}

// A 32-bit integer microphone with three channels; the server is killed while it records.
TEST(ServerGone, StreamErrorLoggedAndTheStopStillWorks) {
  test::PrivatePulse server(
      "load-module module-null-sink sink_name=p_out format=s32le rate=32000 channels=2\n"
      "load-module module-remap-source source_name=p_mic master=p_out.monitor format=s32le rate=32000 channels=3 "
      "channel_map=front-left,front-right,front-center master_channel_map=front-left,front-right,front-left "
      "source_properties=\"device.description='Private Mic'\"\n"
      "set-default-source p_mic\n");
  ASSERT_TRUE(server.ready()) << server.error();
  auto host = make_pulse_audio_host(server.server());
  test::LogCapture logs;
  AppState state;
  state.settings.audio_device = "Private Mic";
  auto started = start_capture(state, *host);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(logs.contains("info voxtrell_lib::audio Native Konfiguration: 32000Hz, 3 Kanäle, Format: I32"));
  EXPECT_TRUE(state.is_capture_running());

  server.kill_now();
  ASSERT_TRUE(test::wait_until([&] { return logs.contains("error voxtrell_lib::audio Audio-Stream Fehler: "); }))
      << "no stream error after the server died";
  EXPECT_TRUE(logs.contains("error voxtrell_lib::audio Audio-Stream Fehler: Connection terminated"));
  EXPECT_TRUE(state.is_capture_running());  // only logged; the stop ends it

  (void)stop_capture(state);  // samples or none, but no crash and no hang
  EXPECT_FALSE(state.is_capture_running());
  EXPECT_EQ(state.capture.current_level(), 0.0f);
  EXPECT_TRUE(logs.contains("Audio-Aufnahme gestoppt."));
}

}  // namespace
}  // namespace voxtrell
