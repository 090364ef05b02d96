// The recogniser on the real whisper.cpp library with a synthetic model (random weights: it
// proves loading, parameters and the segment API, never recognised words).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "synth_whisper_model.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/dictionary.hpp"
#include "transcribe/transcription.hpp"
#include "transcribe/whisper_params.hpp"

namespace voxtrell {
namespace {

// Per the table, the count is half the usable threads, at least 4, but never more than there are.
// For example, 9 halves to 4, 10 gives 5, 3 is raised to 4 and then capped at 3, and 0 means
// unknown and gives 4.
TEST(WhisperThreads, HalfTheUsableThreadsWithAFloorOfFourButNeverMoreThanThereAre) {
  // 0: the count is unknown
  const std::pair<unsigned, int> cases[] = {{0, 4},  {1, 1},  {2, 2},  {3, 3},  {4, 4},  {5, 4},   {8, 4},
                                            {9, 4},  {10, 5}, {11, 5}, {12, 6}, {16, 8}, {64, 32}};
  for (auto [hw, want] : cases) EXPECT_EQ(whisper_thread_count(hw), want) << hw << " usable hardware threads";
}

TEST(WhisperThreads, CountsOnlyTheProcessorsThisThreadMayUse) {
  // The mask as it stood is kept, so it can be restored before anything is checked.
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
  // The loop finds the lowest processor in the mask. A mask from sched_getaffinity is never empty,
  // so the loop ends.
  int first = 0;
  while (!CPU_ISSET(first, &old)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // With the thread pinned to a single processor, a count taken from the affinity mask must be 1
  // whatever the machine has installed.
  const unsigned n = usable_hardware_threads();
  // The mask is restored before the expectations, so a failure does not leave the rest of the
  // binary pinned.
  sched_setaffinity(0, sizeof old, &old);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(usable_hardware_threads(), static_cast<unsigned>(CPU_COUNT(&old)));
}

// 480000 samples are 30 s at 16 kHz, the rate that makes 16000 samples "1.0s" in the log. Up to
// 479999 the job is decoded as a single segment.
TEST(WhisperParams, SingleSegmentBelowThirtySeconds) {
  const std::pair<std::size_t, bool> cases[] = {{0, true}, {16000, true}, {479'999, true}, {480'000, false},
                                                {480'001, false}};
  for (auto [n, want] : cases) EXPECT_EQ(single_segment_for(n), want) << n << " samples";
}

TEST(WhisperParams, BeamSearchWithTheFixedSettings) {
  // The fields are, in order: model path, language, initial prompt, samples. 479999 samples keep
  // single_segment on.
  WhisperJob job{"m.bin", "auto", "Hello, this is a voice recording in English.", std::vector<float>(479'999)};
  const whisper_full_params p = whisper_params_for(job, 6);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.beam_search.beam_size, 5);
  EXPECT_FLOAT_EQ(p.beam_search.patience, 1.0f);
  // language and initial_prompt are C strings, so STREQ compares their text.
  EXPECT_STREQ(p.language, "auto");
  EXPECT_STREQ(p.initial_prompt, "Hello, this is a voice recording in English.");
  EXPECT_TRUE(p.single_segment);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_FALSE(p.translate);
  EXPECT_EQ(p.n_threads, 6);

  // The same job with 480000 samples and language "de" shows that single_segment flips and that
  // the language and thread count follow the job and the argument.
  job.samples.resize(480'000);
  job.language = "de";
  const whisper_full_params q = whisper_params_for(job, 4);
  EXPECT_FALSE(q.single_segment);
  EXPECT_STREQ(q.language, "de");
  EXPECT_EQ(q.n_threads, 4);
}

// The context must stay on the CPU, with flash attention and DTW token timestamps off.
TEST(WhisperParams, CpuOnlyContext) {
  const whisper_context_params p = whisper_context_params_for_cpu();
  EXPECT_FALSE(p.use_gpu);
  EXPECT_FALSE(p.flash_attn);
  EXPECT_EQ(p.gpu_device, 0);
  EXPECT_FALSE(p.dtw_token_timestamps);
}

// Segments are joined with no separator, missing ones are skipped, and invalid bytes become U+FFFD
// (EF BF BD). The result is trimmed of ASCII, no-break and ideographic spaces at both ends, while
// an inner newline stays.
TEST(SegmentTexts, JoinedReplacedAndTrimmed) {
  using Segs = std::vector<std::optional<std::string>>;
  const std::pair<Segs, std::string> cases[] = {
      {{" Hallo", " Welt."}, "Hallo Welt."},
      {{std::nullopt, " eins", std::nullopt, " zwei"}, "eins zwei"},
      {{" a\xff", "b\xc3"}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {{"\xC2\xA0 Zeile\n", "zwei \xE3\x80\x80"}, "Zeile\nzwei"},  // no-break and ideographic spaces
      {{}, ""},
      {{"  ", "\n"}, ""},
  };
  for (const auto& [segs, want] : cases) EXPECT_EQ(join_segment_texts(segs), want);
}

// The excerpt is at most 50 bytes, cut back to a character boundary. A two-byte character at bytes
// 50–51 would be split, so 49 bytes remain; after 50 single bytes, a three-byte character at bytes
// 51–53 is left out whole.
TEST(SegmentTexts, ExcerptEndsOnACharacterBoundary) {
  const std::string a49(49, 'a');
  EXPECT_EQ(text_excerpt(a49 + "\xC3\xA4" + "xyz"), a49);  // the umlaut spans bytes 50 and 51
  EXPECT_EQ(text_excerpt(std::string(50, 'b')), std::string(50, 'b'));
  EXPECT_EQ(text_excerpt(std::string(51, 'c')), std::string(50, 'c'));
  EXPECT_EQ(text_excerpt(a49 + "a\xE2\x82\xAC"), a49 + "a");
  EXPECT_EQ(text_excerpt(""), "");
}

// Known codes get the library's description, and any other code gets the generic text with the
// code appended.
TEST(WhisperErrors, DescriptionsOfTheDecodeResult) {
  EXPECT_EQ(whisper_decode_error(-1), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(whisper_decode_error(7), "Failed to run the encoder.");
  EXPECT_EQ(whisper_decode_error(8), "Failed to run the decoder.");
  EXPECT_EQ(whisper_decode_error(-6), "Generic whisper error. Varies depending on the function. Error code: -6");
}

// ---- real runs ------------------------------------------------------------------------------

std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return s;
}

// One synthetic model per suite in a pid-named directory, which every run and the derived
// TranscribeAudio tests load.
class WhisperRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("voxtrell-whisper-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ASSERT_EQ(synth::write_model(model(), {}), "");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // One recogniser thread on one processor: ggml's threads wait for each other by spinning, and
  // on a busy machine each wait lasts until the other thread is scheduled again (a decode of 30 s
  // took minutes instead of a second). The thread count has tests of its own above.
  void SetUp() override {
    // usable_ keeps the whole mask for TearDown to restore.
    ASSERT_EQ(sched_getaffinity(0, sizeof usable_, &usable_), 0);
    int first = 0;
    while (!CPU_ISSET(first, &usable_)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // This confirms the pin took effect, so the recogniser gets 1 thread, as the {1, 1} row above
    // shows.
    ASSERT_EQ(usable_hardware_threads(), 1u);
  }
  // Puts back the mask saved in SetUp, so later tests run on all processors again.
  void TearDown() override { sched_setaffinity(0, sizeof usable_, &usable_); }
  cpu_set_t usable_{};

  static std::filesystem::path model() { return *dir_ / "synth.bin"; }
  // A German job with a German prompt; the path defaults to the suite's synthetic model.
  static WhisperJob job(std::vector<float> samples, std::filesystem::path path = model()) {
    return WhisperJob{std::move(path), "de", "Hallo, dies ist eine Sprachaufnahme auf Deutsch.", std::move(samples)};
  }
  static std::filesystem::path* dir_;
};
std::filesystem::path* WhisperRun::dir_ = nullptr;

// One second of audio lies below the single-segment limit, so at most one segment comes back. The
// joined text must be valid UTF-8 and already trimmed.
TEST_F(WhisperRun, DecodesIntoValidTrimmedText) {
  auto segments = run_whisper_segments(job(tone(16000)));
  ASSERT_TRUE(segments.ok()) << segments.error();
  EXPECT_LE(segments->size(), 1u);  // single segment below 30 s
  auto text = run_whisper(job(tone(16000)));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_TRUE(utf8::is_valid(*text));
  EXPECT_EQ(std::string(utf8::trim(*text)), *text);
}

TEST_F(WhisperRun, BothSidesOfTheSingleSegmentLimitDecode) {
  // Both sides of the limit must decode, but only the side that single_segment_for accepts is held
  // to one segment.
  for (std::size_t n : {kSingleSegmentSamples - 1, kSingleSegmentSamples}) {
    auto segments = run_whisper_segments(job(tone(n)));
    ASSERT_TRUE(segments.ok()) << n << ": " << segments.error();
    if (single_segment_for(n)) EXPECT_LE(segments->size(), 1u);
  }
}

// With "auto", the language is detected before decoding, and that path must succeed too.
TEST_F(WhisperRun, AutomaticLanguageDetection) {
  auto j = job(tone(16000));
  j.language = "auto";
  auto text = run_whisper(j);
  EXPECT_TRUE(text.ok()) << text.error();
}

TEST_F(WhisperRun, FilesThatAreNoModelFailToLoad) {
  // The bytes of "Entry not found" stand for a download that returned a text page instead of a
  // model.
  const auto garbage = *dir_ / "error-page.bin";
  test::write_file(garbage, "Entry not found");
  const auto empty = *dir_ / "empty.bin";
  test::write_file(empty, "");
  const auto cut = *dir_ / "cut.bin";
  const std::string whole = test::read_file(model());
  test::write_file(cut, whole.substr(0, whole.size() / 2));
  // the job checks the file before the library sees it
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {*dir_ / "missing.bin", "kann nicht gelesen werden: No such file or directory (os error 2)"},
      {garbage, "ist beschädigt: keine ggml-Modelldatei (Kennung 0x72746e45)"},
      {empty, "ist beschädigt: die Datei ist leer"},
      {cut, "ist beschädigt: die Datei endet nach " + std::to_string(whole.size() / 2) + " von " +
                std::to_string(whole.size()) + " Bytes"},
  };
  for (const auto& [path, reason] : cases) {
    // Each file is checked inside run_whisper before the library loads it, so every error follows
    // the "Modelldatei '<path>' " pattern.
    auto r = run_whisper(job(tone(16000), path));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "Fehler beim Laden des Modells: Modelldatei '" + path.string() + "' " + reason) << path;
  }
}

TEST_F(WhisperRun, AnEmptyBufferIsNotDecoded) {
  // No samples means nothing to decode, so the job fails with a transcription error and not a load
  // error.
  auto r = run_whisper(job({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Transkriptionsfehler: Input sample buffer was empty.");
}

// ---- the recogniser's thread -----------------------------------------------------------------

TEST(DedicatedThread, JobsRunInOrderOnOneThreadThatOutlivesThem) {
  TaskRuntime runtime{1, 4};
  std::vector<std::future<std::thread::id>> ids;
  // The future gets at 610–614 wait for these jobs, so their writes are visible when order is
  // compared.
  std::vector<int> order;  // only the dedicated thread writes it
  for (int i = 0; i < 6; ++i)
    ids.push_back(runtime.run_dedicated([&order, i] {
      // The first job sleeps 50 ms, so the other five are queued behind it before it finishes.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others queue up
      order.push_back(i);
      return std::this_thread::get_id();
    }));
  // The exception comes back through this job's future instead of ending the dedicated thread.
  auto failing = runtime.run_dedicated([]() -> int { throw std::runtime_error("job failed"); });
  // A job queued after the failing one must still run, and on the same thread.
  auto after = runtime.run_dedicated([] { return std::this_thread::get_id(); });

  const std::thread::id first = ids[0].get();
  EXPECT_NE(first, std::this_thread::get_id());
  // ids[0] was already read at 610, so valid() is false for it and it is skipped.
  for (auto& id : ids) {
    if (id.valid()) EXPECT_EQ(id.get(), first);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(after.get(), first) << "a failed job ends the thread";
}

// ---- transcribe_audio: model file, prompt, dedicated thread, log lines -----------------------

class TranscribeAudio : public WhisperRun {
 protected:
  void install_model() {
    // Puts the synthetic model where model "base" is looked up in this test's data home.
    std::filesystem::copy_file(model(), model_file_path("base"), std::filesystem::copy_options::overwrite_existing);
  }
  test::TempDataHome home_;
  TaskRuntime runtime_{2, 2};
};

// Model "small" was never installed. The missing file is reported before the start line is logged,
// so no log line appears at all.
TEST_F(TranscribeAudio, MissingModelFailsWithoutLogging) {
  test::LogCapture logs;
  AppSettings s;
  s.model = "small";
  auto r = transcribe_audio(runtime_, tone(16000), s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Modell 'small' nicht gefunden. Bitte zuerst herunterladen.");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TranscribeAudio, RunsTheJobAndLogsStartAndResult) {
  install_model();
  ASSERT_TRUE(save_dictionary_file({{"Kubernetes", "Müller"}}).ok());
  test::LogCapture logs;
  // 48000 samples are logged as 3.0 s. The completion line quotes text_excerpt of the result
  // followed by "...".
  auto r = transcribe_audio(runtime_, tone(48000), AppSettings{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(logs.contains("info voxtrell_lib::transcribe Transkribiere 3.0s Audio mit Modell 'base'..."));
  EXPECT_TRUE(logs.contains("info voxtrell_lib::transcribe Transkription abgeschlossen: '" +
                            std::string(text_excerpt(*r)) + "...'"));
}

// Unlike a missing file, a damaged one is only found inside the job, after the start line, so no
// completion line follows.
TEST_F(TranscribeAudio, ABrokenModelFileFailsAtLoading) {
  test::write_file(model_file_path("base"), "<html>404</html>");
  test::LogCapture logs;
  auto r = transcribe_audio(runtime_, tone(16000), AppSettings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Fehler beim Laden des Modells: Modelldatei '" + path_text(model_file_path("base")) +
                           "' ist beschädigt: keine ggml-Modelldatei (Kennung 0x6d74683c)");
  EXPECT_TRUE(logs.contains("Transkribiere 1.0s Audio mit Modell 'base'..."));
  EXPECT_FALSE(logs.contains("Transkription abgeschlossen"));
}

TEST_F(TranscribeAudio, RunsOnTheDedicatedThreadAfterWhatIsQueuedThere) {
  test::write_file(model_file_path("base"), "<html>404</html>");  // fails inside the job, at once
  std::promise<void> release;
  // The blocker holds the dedicated thread until release is set, so a transcription queued there
  // cannot start.
  auto blocker = runtime_.run_dedicated([gate = release.get_future().share()] { gate.wait(); });
  // transcribe_audio is run from std::async because it waits for its result, and the test must
  // keep going while it waits.
  auto done = std::async(std::launch::async, [&] { return transcribe_audio(runtime_, tone(16000), AppSettings{}); });
  // Two seconds with no result show that the job waits behind the blocker. The broken model makes
  // it fail at once after release.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::timeout)
      << "the job ran beside the dedicated thread";
  release.set_value();
  blocker.get();
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Fehler beim Laden des Modells: Modelldatei '" + path_text(model_file_path("base")) +
                           "' ist beschädigt: keine ggml-Modelldatei (Kennung 0x6d74683c)");
}

// whisper.cpp's tokenizer overflowed its stack on a word of 32 KiB and took minutes over a long
// prompt; dictionaries stored with such words, or huge ones, dictate as usual now.
TEST_F(TranscribeAudio, HugeDictionariesNeitherCrashNorReachTheRecogniserWhole) {
  install_model();
  std::string many = "{\"words\":[";
  // Builds "Begriff0","Begriff1",... up to 99999, with a comma before every entry but the first.
  for (int i = 0; i < 100000; ++i) many += (i ? ",\"Begriff" : "\"Begriff") + std::to_string(i) + "\"";
  many += "]}";
  struct Case {
    const char* what;
    std::string file;
    std::string first_term;
  } cases[] = {
      {"a 1 MB word", "{\"words\":[\"" + std::string(1 << 20, 'a') + "\",\"Kubernetes\"]}", "Kubernetes"},
      {"a 40 KiB word", "{\"words\":[\"" + std::string(40 << 10, 'b') + "\",\"Müller\"]}", "Müller"},
      {"100,000 words", many, "Begriff0"},
  };
  for (const auto& c : cases) {
    test::write_file(dictionary_path(), c.file);
    test::LogCapture logs("debug");
    auto r = transcribe_audio(runtime_, tone(16000), AppSettings{});
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    const auto lines = logs.lines();
    const auto prompt = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("Initial-Prompt: '") != std::string::npos; });
    ASSERT_NE(prompt, lines.end()) << c.what;
    // The prompt must begin its list with the first term that was kept, so an oversized word is
    // left out entirely rather than cut.
    EXPECT_NE(prompt->find("vorkommen: " + c.first_term), std::string::npos) << c.what;
    // However large the dictionary is, the logged prompt line stays within 1000 bytes.
    EXPECT_LE(prompt->size(), 1000u) << c.what;
    EXPECT_TRUE(logs.contains(" Begriffen im Initial-Prompt")) << c.what;
  }
}

// A NUL cannot reach the recogniser: a word holding one stays out of the prompt, a language
// holding one is an unknown language; the dictation goes on either way.
TEST_F(TranscribeAudio, ANulInTheDictionaryOrTheLanguageDoesNotStopTheDictation) {
  install_model();
  // The explicit length keeps the NUL in the string. The NUL becomes U+FFFD, so the value is no
  // longer "de", while a plain "de" passes unchanged.
  EXPECT_EQ(recogniser_language(std::string("d\0e", 3)), "d\xEF\xBF\xBD" "e");
  EXPECT_EQ(recogniser_language("de"), "de");
  // "a\0b" needs the explicit length 3, since a literal alone would end at the NUL.
  ASSERT_TRUE(save_dictionary_file({{std::string("a\0b", 3), "Kubernetes"}}).ok());
  struct Case {
    const char* what;
    std::string language;
    std::string prompt;
  } cases[] = {
      {"a NUL word", "de", "Initial-Prompt: 'Folgende Begriffe können vorkommen: Kubernetes. Dies ist"},
      {"a NUL language too", std::string("d\0e", 3), "Initial-Prompt: 'The following terms may appear: Kubernetes. This"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs("debug");
    AppSettings s;
    s.language = c.language;
    // Only the language differs between the cases: the NUL language gives the English prompt, and
    // "de" gives the German one.
    auto r = transcribe_audio(runtime_, tone(16000), s);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_TRUE(logs.contains(c.prompt)) << c.what;
  }
}

}  // namespace
}  // namespace voxtrell
