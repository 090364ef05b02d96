// Start and stop of the capture on a layer whose devices, faults and timing the test decides.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/capture.hpp"
#include "fake_audio_host.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

using test::FakeAudioHost;
using test::FakeDevice;

// Each test starts with one default device named "Mic". TearDown stops any capture still running,
// so a failed assertion leaves no stream open.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    host.devices = {FakeDevice{std::string("Mic")}};
    host.default_index = 0;
  }
  void TearDown() override { (void)stop_capture(state); }

  bool stream_stored() { return state.capture.has_stream(); }

  AppState state;
  FakeAudioHost host;
};

// The default fake device is evidently 48 kHz, 2 channels, I16, as the assertions below show.
TEST_F(Capture, StartDeliverStop) {
  test::LogCapture logs;
  ASSERT_TRUE(start_capture(state, host).ok());
  EXPECT_TRUE(state.is_capture_running());
  EXPECT_TRUE(stream_stored());
  auto s = host.last_stream();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->playing);
  EXPECT_EQ(s->channels, 2);
  EXPECT_EQ(s->sample_rate, 48000u);
  EXPECT_EQ(s->sample_type, 0u);  // 16-bit signed, the device's format
  EXPECT_TRUE(logs.contains("info voxtrell_lib::audio Native Konfiguration: 48000Hz, 2 Kanäle, Format: I16"));
  EXPECT_TRUE(logs.contains("info voxtrell_lib::audio Audio-Aufnahme gestartet (16kHz, Mono, f32)"));

  EXPECT_EQ(state.capture.current_level(), 0.0f);
  // three 10 ms blocks of a quiet tone
  std::vector<std::int16_t> block(960);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i % 2 ? 300 : -300);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->deliver(block));
  // The test expects the block's amplitude, 300/32768, times 30, within 1e-5.
  EXPECT_NEAR(state.capture.current_level(), 300.0 / 32768 * 30, 1e-5);

  auto samples = stop_capture(state);
  ASSERT_TRUE(samples.ok());
  // 1440 frames at 48 kHz resampled to 16 kHz give 480 mono samples.
  EXPECT_EQ(samples->size(), 480u);
  EXPECT_TRUE(s->destroyed);
  // The fake's deliver returns false once its stream is destroyed.
  EXPECT_FALSE(s->deliver(block));  // no callback after the stop
  EXPECT_FALSE(state.is_capture_running());
  EXPECT_FALSE(stream_stored());
  EXPECT_EQ(state.capture.current_level(), 0.0f);
  EXPECT_TRUE(logs.contains("info voxtrell_lib::audio Audio-Aufnahme gestoppt. 480 Samples (0.0s)"));
}

TEST_F(Capture, StopWithoutStartAndStopAfterFiveSeconds) {
  test::LogCapture logs;
  // A stop with nothing recorded is an error but still logs its 0-sample line.
  auto none = stop_capture(state);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Keine Audio-Daten aufgenommen");
  EXPECT_TRUE(logs.contains("Audio-Aufnahme gestoppt. 0 Samples (0.0s)"));

  host.devices[0].config = {16000, 1, SampleFormat::F32};
  ASSERT_TRUE(start_capture(state, host).ok());
  auto s = host.last_stream();
  // 500 blocks of 160 samples at 16 kHz mono need no conversion: 80000 samples, 5.0 s.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(s->deliver(std::vector<float>(160, 0.0f)));
  auto samples = stop_capture(state);
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->size(), 80000u);
  EXPECT_TRUE(logs.contains("info voxtrell_lib::audio Audio-Aufnahme gestoppt. 80000 Samples (5.0s)"));
}

TEST_F(Capture, RequestedSampleTypeFollowsTheDeviceFormat) {
  struct Case {
    SampleFormat format;
    const char* name;
    std::size_t type;  // 0 i16, 1 u16, 2 f32
  };
  // Only I16 (0) and U16 (1) are requested as they are; every other format is requested as f32
  // (2).
  const Case cases[] = {
      {SampleFormat::I16, "I16", 0}, {SampleFormat::U16, "U16", 1}, {SampleFormat::F32, "F32", 2},
      {SampleFormat::I8, "I8", 2},   {SampleFormat::U8, "U8", 2},   {SampleFormat::I32, "I32", 2},
      {SampleFormat::U32, "U32", 2}, {SampleFormat::I64, "I64", 2}, {SampleFormat::U64, "U64", 2},
      {SampleFormat::F64, "F64", 2},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    // The fixture's state is reused, so each pass stops the capture; otherwise the next start
    // would be refused.
    host.devices[0].config = {44100, 3, c.format};
    ASSERT_TRUE(start_capture(state, host).ok()) << c.name;
    auto s = host.last_stream();
    EXPECT_EQ(s->sample_type, c.type) << c.name;
    EXPECT_EQ(s->channels, 3) << c.name;  // the device's own rate and channel count
    EXPECT_EQ(s->sample_rate, 44100u) << c.name;
    EXPECT_TRUE(logs.contains(std::string("Native Konfiguration: 44100Hz, 3 Kanäle, Format: ") + c.name)) << c.name;
    (void)stop_capture(state);
  }
}

TEST_F(Capture, UnsignedAndFloatBlocksWithOddChannelCounts) {
  // 16-bit unsigned, 3 channels at 48 kHz; the last frame of the block is short
  host.devices[0].config = {48000, 3, SampleFormat::U16};
  ASSERT_TRUE(start_capture(state, host).ok());
  auto s = host.last_stream();
  std::vector<std::uint16_t> u(3 * 6 + 2, 65535);  // 6 full frames and 2 samples
  u[0] = u[1] = u[2] = 0;
  ASSERT_TRUE(s->deliver(u));  // 7 mono samples, ratio 3: positions 0, 3
  auto a = stop_capture(state);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 2u);
  // Position 0 is the first frame, all zeros, which as U16 maps to -1; position 3 is a frame of
  // 65535, which maps to 32767/32768.
  EXPECT_EQ((*a)[0], -1.0f);
  EXPECT_FLOAT_EQ((*a)[1], 32767.0f / 32768);
  // The level is reset to 0 by the stop.
  EXPECT_EQ(state.capture.current_level(), 0.0f);

  // an 8-bit device is read as floats at its own 8 kHz and 5 channels
  host.devices[0].config = {8000, 5, SampleFormat::I8};
  ASSERT_TRUE(start_capture(state, host).ok());
  s = host.last_stream();
  // 400 full 5-channel frames plus one short frame make 81 mono samples.
  std::vector<float> f(5 * 80, 0.25f);
  f.push_back(1.0f);  // short last frame: 1.0 / 5
  ASSERT_TRUE(s->deliver(f));
  EXPECT_EQ(state.capture.current_level(), 1.0f);
  auto b = stop_capture(state);
  ASSERT_TRUE(b.ok());
  // 81 mono samples at ratio 0.5: 162 outputs, the last ones reach the short frame's 0.2
  ASSERT_EQ(b->size(), 162u);
  EXPECT_FLOAT_EQ((*b)[0], 0.25f);
  EXPECT_FLOAT_EQ(b->back(), 0.2f);
}

TEST_F(Capture, SecondStartIsRefusedAndTheFirstGoesOn) {
  // Single-channel F32 at 16 kHz, so sample counts pass through one to one: 100 + 100 = 200.
  host.devices[0].config = {16000, 1, SampleFormat::F32};
  ASSERT_TRUE(start_capture(state, host).ok());
  auto first = host.last_stream();
  ASSERT_TRUE(first->deliver(std::vector<float>(100, 0.1f)));
  auto again = start_capture(state, host);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Aufnahme läuft bereits");
  // The refused start opened no second stream.
  EXPECT_EQ(host.streams().size(), 1u);  // no second device opened
  ASSERT_TRUE(first->deliver(std::vector<float>(100, 0.1f)));
  auto samples = stop_capture(state);
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->size(), 200u);
}

TEST_F(Capture, FailedStartsLeaveEverythingAsItWas) {
  struct Case {
    const char* what;
    FakeDevice device;
    bool has_default;
    std::string error;
  };
  // Builds a "Mic" device with one fault set by f.
  auto dev = [](auto f) {
    FakeDevice d{std::string("Mic")};
    f(d);
    return d;
  };
  const Case cases[] = {
      {"no device", FakeDevice{}, false, "Kein Mikrofon gefunden"},
      {"configuration", dev([](FakeDevice& d) { d.config_error = "No such entity"; }), true,
       "Keine unterstützte Konfiguration: No such entity"},
      {"build", dev([](FakeDevice& d) { d.build_error = "Invalid argument"; }), true, "Invalid argument"},
      {"play", dev([](FakeDevice& d) { d.play_error = "Access denied"; }), true, "Access denied"},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, but the fixture's state is shared, so each case also checks that
    // the previous failure left nothing behind.
    FakeAudioHost h;
    h.devices = {c.device};
    if (c.has_default) h.default_index = 0;
    auto r = start_capture(state, h);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(state.is_capture_running()) << c.what;
    EXPECT_FALSE(stream_stored()) << c.what;
    EXPECT_EQ(state.capture.current_level(), 0.0f) << c.what;
    // A stream built before the fault must be destroyed again.
    for (auto& s : h.streams()) EXPECT_TRUE(s->destroyed) << c.what;  // a built stream is closed again
    // Nothing was started, so the stop fails.
    auto stop = stop_capture(state);
    EXPECT_FALSE(stop.ok()) << c.what;
  }
}

TEST_F(Capture, StreamErrorsAreLoggedAndTheRecordingGoesOn) {
  test::LogCapture logs;
  host.devices[0].config = {16000, 1, SampleFormat::F32};
  ASSERT_TRUE(start_capture(state, host).ok());
  auto s = host.last_stream();
  ASSERT_TRUE(s->deliver(std::vector<float>(10, 0.0f)));
  // An error from the stream is only logged; the capture keeps running and keeps collecting
  // samples (10 + 10).
  ASSERT_TRUE(s->report_error("Gerät entfernt"));
  EXPECT_TRUE(logs.contains("error voxtrell_lib::audio Audio-Stream Fehler: Gerät entfernt"));
  EXPECT_TRUE(state.is_capture_running());
  ASSERT_TRUE(s->deliver(std::vector<float>(10, 0.0f)));
  auto samples = stop_capture(state);
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->size(), 20u);
}

// A stop that comes while the start is still opening the device waits for the start and then
// stops what it opened; the microphone is never left running with nobody to stop it.
TEST_F(Capture, StopDuringAPendingStartStopsTheStartedCapture) {
  // hold_build blocks the fake's stream build, and wait_build_started makes sure the start is
  // inside it before the stop is launched.
  host.hold_build();
  auto start = std::async(std::launch::async, [&] { return start_capture(state, host); });
  ASSERT_TRUE(host.wait_build_started());
  auto stop = std::async(std::launch::async, [&] { return stop_capture(state); });
  // Still running after 200 ms shows the stop is blocked behind the pending start.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the stop did not wait for the pending start";
  host.release_build();
  ASSERT_TRUE(start.get().ok());
  auto stopped = stop.get();
  // The stop fails because no samples arrived, yet it still destroyed the stream that the start
  // opened.
  EXPECT_FALSE(stopped.ok());  // nothing was delivered in between
  auto s = host.last_stream();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->destroyed);
  EXPECT_FALSE(state.is_capture_running());
  EXPECT_FALSE(stream_stored());
}

TEST_F(Capture, SecondStartDuringAPendingStartIsRefusedAfterIt) {
  host.hold_build();
  auto first = std::async(std::launch::async, [&] { return start_capture(state, host); });
  ASSERT_TRUE(host.wait_build_started());
  auto second = std::async(std::launch::async, [&] { return start_capture(state, host); });
  // The second start blocks until the first one finishes, then is refused; only one stream is ever
  // built.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  host.release_build();
  ASSERT_TRUE(first.get().ok());
  auto refused = second.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Aufnahme läuft bereits");
  EXPECT_EQ(host.streams().size(), 1u);
  (void)stop_capture(state);
  EXPECT_TRUE(host.last_stream()->destroyed);
}

}  // namespace
}  // namespace voxtrell
