// Capture from the test desktop's sound server: its virtual microphones (16-bit stereo at
// 48 kHz, float mono at 44.1 kHz, 8-bit with three channels at 22.05 kHz) hear what the tests
// play into the feeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "ready_playback.hpp"
#include "speech.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

#define REQUIRE_TEST_SOUND_SERVER()                                                       \
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: run inside " \
                                                    "the test desktop (scripts/test.sh)"

TEST(DesktopDevices, MicrophonesWithoutMonitorsAndTheirFormats) {
  REQUIRE_TEST_SOUND_SERVER();
  auto host = default_audio_host();
  EXPECT_EQ(audio_devices_to_json(list_input_devices(*host)),
            R"([{"id":"Test Mic A","name":"Test Mic A","is_default":true},)"
            R"({"id":"Test Mic B","name":"Test Mic B","is_default":false},)"
            R"({"id":"Test Mic C","name":"Test Mic C","is_default":false}])");
  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(*def->name(), "Test Mic A");

  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    SampleFormat format;
  };
  const Case cases[] = {{"Test Mic A", 48000, 2, SampleFormat::I16},
                        {"Test Mic B", 44100, 1, SampleFormat::F32},
                        {"Test Mic C", 22050, 3, SampleFormat::U8}};
  for (const auto& c : cases) {
    auto d = choose_input_device(*host, c.name);
    ASSERT_TRUE(d.ok()) << c.name;
    auto cfg = (*d)->default_input_config();
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg->sample_rate, c.rate) << c.name;
    EXPECT_EQ(cfg->channels, c.channels) << c.name;
    EXPECT_EQ(cfg->sample_format, c.format) << c.name;
  }
}

TEST(DesktopCapture, NamedMissingAndKeywordDevices) {
  REQUIRE_TEST_SOUND_SERVER();
  struct Case {
    const char* setting;
    const char* microphone;
    const char* native;
    bool warned;
  };
  const Case cases[] = {
      {"Test Mic B", "Test Mic B", "44100Hz, 1 Kanäle, Format: F32", false},
      {"Test Mic C", "Test Mic C", "22050Hz, 3 Kanäle, Format: U8", false},
      {"", "Test Mic A", "48000Hz, 2 Kanäle, Format: I16", false},
      {"default", "Test Mic A", "48000Hz, 2 Kanäle, Format: I16", false},
      {"Unplugged Mic", "Test Mic A", "48000Hz, 2 Kanäle, Format: I16", true},
      {"test mic b", "Test Mic A", "48000Hz, 2 Kanäle, Format: I16", true},  // names match exactly
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    AppState state;
    state.settings.audio_device = c.setting;
    auto r = start_capture(state);
    ASSERT_TRUE(r.ok()) << c.setting << ": " << r.error();
    EXPECT_TRUE(logs.contains(std::string("info voxtrell_lib::audio Mikrofon: ") + c.microphone)) << c.setting;
    EXPECT_TRUE(logs.contains(std::string("info voxtrell_lib::audio Native Konfiguration: ") + c.native)) << c.setting;
    EXPECT_EQ(logs.contains("nicht gefunden, verwende Standard"), c.warned) << c.setting;
    EXPECT_EQ(state.settings.audio_device, c.setting);  // the setting keeps the stored name
    EXPECT_TRUE(state.is_capture_running());
    (void)stop_capture(state);
  }
}

// Speech played into a feed, captured through start and stop, against the reference that sox
// brought to 16 kHz: same spoken length within 5 %, correlation at least 0.95.
TEST(DesktopCapture, SpokenAudioMatchesTheReference) {
  REQUIRE_TEST_SOUND_SERVER();
  test::TempDataHome tmp;
  const auto wav = test::make_speech(tmp.base());
  ASSERT_FALSE(wav.empty()) << "espeak-ng failed";
  const auto reference = test::reference_16k(wav);
  ASSERT_GT(reference.size(), 16000u) << "sox failed";
  const double ref_span = test::speech_span_secs(reference);

  struct Case {
    const char* microphone;
    const char* feed;
  };
  const Case cases[] = {{"Test Mic A", "feed_a"}, {"Test Mic B", "feed_b"}, {"Test Mic C", "feed_c"}};
  for (const auto& c : cases) {
    AppState state;
    state.settings.audio_device = c.microphone;
    ASSERT_TRUE(start_capture(state).ok()) << c.microphone;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::play_into(c.feed, wav)) << c.feed;
    // the last blocks are still on their way from the feed to the microphone
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto samples = stop_capture(state);
    ASSERT_TRUE(samples.ok()) << c.microphone;

    const auto a = test::align(reference, *samples);
    const double span = test::speech_span_secs(*samples);
    EXPECT_GE(a.correlation, 0.95) << c.microphone;
    EXPECT_NEAR(span / ref_span, 1.0, 0.05) << c.microphone << ": " << span << " s spoken, reference " << ref_span;
    EXPECT_GE(a.lag, 0) << c.microphone << ": the start of the speech is missing";
    EXPECT_LE(a.lag + static_cast<long>(reference.size()), static_cast<long>(samples->size()))
        << c.microphone << ": the end of the speech is missing";
    // the buffer holds 16,000 samples per second of recording
    EXPECT_NEAR(samples->size() / 16000.0 / wall, 1.0, 0.05) << c.microphone;
    std::printf("%s: correlation %.4f at lag %ld, spoken %.3f s (reference %.3f s), %zu samples in %.3f s\n",
                c.microphone, a.correlation, a.lag, span, ref_span, samples->size(), wall);
  }
}

// Sound that begins the moment the start has returned is recorded from its first frame, and
// every frame after it. Mic A has its feed's format, so the server passes the frames bit for bit:
// a count played in both channels comes out as every third count, 16,000 per second.
TEST(DesktopCapture, SoundRightAfterTheStartIsRecordedFromItsFirstFrame) {
  REQUIRE_TEST_SOUND_SERVER();
  constexpr int kPeriod = 30000;  // counts 1 ... 30000, then again from 1
  constexpr long kFrames = 2 * 48000;
  std::vector<std::int16_t> counting;
  for (long frame = 0; frame < kFrames; ++frame) {
    const auto count = static_cast<std::int16_t>(frame % kPeriod + 1);
    counting.insert(counting.end(), {count, count});
  }
  // a lost start depends on where the sound falls in the server's cycle: several starts
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    test::ReadyPlayback playback("feed_a", counting);
    ASSERT_TRUE(playback.ready()) << playback.error();
    AppState state;
    ASSERT_TRUE(start_capture(state).ok());
    ASSERT_TRUE(playback.start()) << playback.error();
    // the count has reached the recording when a block is loud (it stays so for two seconds)
    EXPECT_TRUE(test::wait_until([&] { return state.capture.current_level() >= 1.0f; }));
    auto samples = stop_capture(state);
    ASSERT_TRUE(samples.ok());

    const auto first = std::find_if(samples->begin(), samples->end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, samples->end()) << "nothing of the sound was recorded";
    const long first_count = std::lround(*first * 32768.0f);
    EXPECT_LE(first_count, 3) << "the first " << first_count - 1 << " frames of the sound are missing";
    const auto recorded = static_cast<long>(samples->end() - first);
    EXPECT_GE(recorded, 320) << "less than 20 ms of the sound recorded";
    for (long j = 0; j < recorded && first_count - 1 + 3 * j < kFrames; ++j) {
      const long expected = (first_count - 1 + 3 * j) % kPeriod + 1;
      if (std::lround(first[j] * 32768.0f) != expected) {
        ADD_FAILURE() << "sample " << j << " of the sound holds count " << std::lround(first[j] * 32768.0f)
                      << ", expected " << expected;
        break;
      }
    }
  }
}

// The layer itself: unsigned 16-bit samples (converted from the server's signed ones) and no
// callback once the stream is destroyed.
TEST(DesktopHost, UnsignedStreamAndNoCallbackAfterDestruction) {
  REQUIRE_TEST_SOUND_SERVER();
  auto host = default_audio_host();
  auto dev = host->default_input_device();
  ASSERT_TRUE(dev);
  std::atomic<long> blocks{0};
  std::atomic<long> not_silence{0};
  std::atomic<bool> destroyed{false};
  std::atomic<long> after{0};
  auto stream = dev->build_input_stream(
      2, 48000,
      U16DataCallback([&](std::span<const std::uint16_t> s) {
        if (destroyed) ++after;
        ++blocks;
        for (auto v : s)
          if (v != 32768) ++not_silence;
      }),
      [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(test::wait_until([&] { return blocks >= 10; })) << "no blocks";
  stream->reset();
  destroyed = true;
  const long n = blocks;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(blocks, n);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(not_silence, 0);  // the feed plays zeros: 32768 in unsigned samples
}

}  // namespace
}  // namespace voxtrell
