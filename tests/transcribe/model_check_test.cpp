// Damaged model files end in a clear error before whisper.cpp reads them: copies of a synthetic
// model, each broken in one way that made the library abort, divide by zero, allocate without
// bound or decode from uninitialised weights, go through the real transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "synth_whisper_model.hpp"
#include "test_support.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_check.hpp"
#include "transcribe/transcription.hpp"

namespace voxtrell {
namespace {

// Layout of the synthetic model (1 layer, 64 wide, 1 head, f16): the header's eleven fields
// after the magic, 80 × 201 mel filters, then the vocabulary.
enum Field { kVocab, kAudioCtx, kAudioState, kAudioHead, kAudioLayer, kTextCtx, kTextState, kTextHead, kTextLayer, kMels, kFtype };
// Each header field is a 4-byte integer right after the 4-byte magic, so field f sits at byte 4 +
// 4·f; for example kFtype, index 10, is at byte 44.
constexpr std::size_t kFieldAt = 4;
// The mel block starts after the magic and the eleven fields, at byte 48. It opens with two 4-byte
// counts (80, then 201), so kMelAt + 4 is the count that the "mel filters of another size" case
// overwrites.
constexpr std::size_t kMelAt = 4 + 11 * 4;
// Skips the two counts (8 bytes) and 80 · 201 four-byte values (64320 bytes), so the vocabulary
// starts at 48 + 8 + 64320 = 64376. Its first word is the entry count, and kVocabAt + 4 is the
// length of entry 0.
constexpr std::size_t kVocabAt = kMelAt + 8 + 80 * 201 * 4;

// Copies the four bytes of v as the machine stores them, so no unaligned store happens. There is
// no bounds check: at + 4 must lie within bytes.
void put32(std::string& bytes, std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
// The cast keeps the bit pattern, so -1 becomes 0xffffffff in the file, and the check reads it
// back as n_text_layer = -1.
void set_field(std::string& bytes, Field f, std::int32_t v) { put32(bytes, kFieldAt + 4 * f, static_cast<std::uint32_t>(v)); }

// Start of a tensor's record: dimension count, name length, type, dimensions, name, data.
std::size_t record_of(const std::string& bytes, const std::string& name, int n_dims) {
  // The search starts at the vocabulary, so bytes in the header or mel block can never match. The
  // first occurrence wins, which is the tensor's own record as long as no earlier name contains
  // it.
  const auto at = bytes.find(name, kVocabAt);
  EXPECT_NE(at, std::string::npos) << name;
  // A record opens with three 4-byte words (dimension count, name length, type) and one 4-byte
  // word per dimension, so the name lies 12 + 4·n_dims bytes in. For conv1.weight with 3
  // dimensions that is 24 bytes. From the returned start, +8 is the type and +12 the first
  // dimension.
  return at - 12 - 4 * static_cast<std::size_t>(n_dims);
}

// A sine of amplitude 0.3 advancing 0.07 rad per sample; transcribe() asks for 16000 samples.
std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return s;
}

// The synthetic model is written once per suite and kept in valid_ as bytes. Each test gets its
// own data home and task runtime.
class ModelCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These are heap pointers because they only exist between SetUpTestSuite and
    // TearDownTestSuite. The pid in the name keeps test processes that run in parallel apart.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("voxtrell-model-check-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // write_model reports success with an empty text, so any other text is its error and ends the
    // setup.
    ASSERT_EQ(synth::write_model(*dir_ / "synth.bin", {}), "");
    valid_ = new std::string(test::read_file(*dir_ / "synth.bin"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete valid_;
  }
  // The default settings load model "base", which is why every case writes its bytes to
  // model_file_path("base").
  Result<std::string> transcribe() { return transcribe_audio(runtime_, tone(16000), AppSettings{}); }

  static std::filesystem::path* dir_;
  static std::string* valid_;
  test::TempDataHome home_;
  TaskRuntime runtime_{2, 2};
};
std::filesystem::path* ModelCheck::dir_ = nullptr;
std::string* ModelCheck::valid_ = nullptr;

// Each shape is written over the same path in turn, and the check must accept every one of them,
// not only the default shape.
TEST_F(ModelCheck, WholeModelsOfSeveralShapesPass) {
  for (const synth::ModelShape shape : {synth::ModelShape{1, 64, 1, 1}, synth::ModelShape{3, 96, 4, 2}, synth::tiny_shape()}) {
    const auto path = *dir_ / "shape.bin";
    ASSERT_EQ(synth::write_model(path, shape), "");
    const auto fault = find_model_file_fault(path);
    // gtest only builds the message when the expectation fails, that is, when fault holds a value,
    // so fault->reason is never read from an empty result.
    EXPECT_FALSE(fault) << shape.layers << "/" << shape.state << ": " << fault->reason;
  }
}

// Every case damages a fresh copy of the valid bytes in one way. The error must name exactly that
// reason, and no "whisper: " line may show up in the debug log.
TEST_F(ModelCheck, EveryDamagedCopyFailsWithItsReasonAndNeverReachesWhisper) {
  const std::string& v = *valid_;
  const std::size_t size = v.size();
  // These offsets are taken from the undamaged bytes. The damages that use them work on copies of
  // the same layout, so the offsets stay correct, and each n_dims must match that tensor's real
  // record.
  const std::size_t pos_emb = record_of(v, "encoder.positional_embedding", 2);
  const std::size_t conv1_w = record_of(v, "encoder.conv1.weight", 3);
  const std::size_t conv1_b = record_of(v, "encoder.conv1.bias", 2);
  const std::size_t query_b = record_of(v, "encoder.blocks.0.attn.query.bias", 1);

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string reason;
  };
  // Builds the byte counts that the expected reasons quote, such as size / 2 for the cut file.
  const auto n = [](std::size_t x) { return std::to_string(x); };
  const Case cases[] = {
      {"no ggml file", [](std::string& b) { b = "<html>404</html>"; }, "keine ggml-Modelldatei (Kennung 0x6d74683c)"},
      {"empty", [](std::string& b) { b.clear(); }, "die Datei ist leer"},
      {"cut in the header", [](std::string& b) { b.resize(20); },
       "die Datei endet nach 20 Bytes mitten in den Modellparametern"},
      {"cut in the vocabulary", [](std::string& b) { b.resize(kVocabAt + 5000); },
       "die Datei endet nach " + n(kVocabAt + 5000) + " Bytes mitten im Wortschatz"},
      {"cut in a tensor", [](std::string& b) { b.resize(b.size() / 2); },
       "die Datei endet nach " + n(size / 2) + " von " + n(size) + " Bytes"},
      {"last byte missing", [](std::string& b) { b.pop_back(); },
       "die Datei endet nach " + n(size - 1) + " von " + n(size) + " Bytes"},
      // a header that promises other tensors than the file holds: the first record that differs
      {"f32 weights promised for f16 ones", [](std::string& b) { set_field(b, kFtype, 0); },
       "Tensor 'encoder.conv1.weight' hat den Typ f16 statt f32"},
      {"q8_0 weights promised for f16 ones", [](std::string& b) { set_field(b, kFtype, 7); },
       "Tensor 'encoder.blocks.0.mlp.0.weight' hat den Typ f16 statt q8_0"},
      {"a vocabulary of another size", [](std::string& b) { set_field(b, kVocab, 51864); },
       "Tensor 'decoder.token_embedding.weight' hat die Form [64, 51865] statt [64, 51864]"},
      {"a wrong header and a cut file", [](std::string& b) { set_field(b, kFtype, 0); b.resize(b.size() - 100); },
       "Tensor 'encoder.conv1.weight' hat den Typ f16 statt f32"},
      {"a trailing byte", [](std::string& b) { b.push_back('\0'); },
       "1 Byte zu viel am Ende der Datei (erwartet: " + n(size) + " Bytes)"},
      {"no audio heads", [](std::string& b) { set_field(b, kAudioHead, 0); },
       "Modellparameter n_audio_head = 0 wird nicht unterstützt (erlaubt: ein Teiler von 64)"},
      {"text heads do not divide the state", [](std::string& b) { set_field(b, kTextHead, 3); },
       "Modellparameter n_text_head = 3 wird nicht unterstützt (erlaubt: ein Teiler von 64)"},
      {"layers -1", [](std::string& b) { set_field(b, kTextLayer, -1); },
       "Modellparameter n_text_layer = -1 wird nicht unterstützt (erlaubt: 1 bis 128)"},
      {"state 2^31-1", [](std::string& b) { set_field(b, kAudioState, 2147483647); },
       "Modellparameter n_audio_state = 2147483647 wird nicht unterstützt (erlaubt: 1 bis 8192)"},
      {"audio context 2^31-1", [](std::string& b) { set_field(b, kAudioCtx, 2147483647); },
       "Modellparameter n_audio_ctx = 2147483647 wird nicht unterstützt (erlaubt: 1500)"},
      {"vocabulary size 0", [](std::string& b) { set_field(b, kVocab, 0); },
       "Modellparameter n_vocab = 0 wird nicht unterstützt (erlaubt: 51864, 51865 oder 51866)"},
      {"unknown file type", [](std::string& b) { set_field(b, kFtype, 4); },
       "Modellparameter ftype = 4 wird nicht unterstützt (erlaubt: 0, 1, 2, 3 oder 7 bis 14, mit "
       "Quantisierungsversion bis 2)"},
      {"text and audio widths differ", [](std::string& b) { set_field(b, kTextState, 32); },
       "Modellparameter n_text_state = 32 wird nicht unterstützt (erlaubt: gleich n_audio_state = 64)"},
      {"mel filters of another size", [](std::string& b) { put32(b, kMelAt + 4, 400); },
       "Mel-Filter 80 × 400 statt 80 × 201"},
      {"huge vocabulary", [](std::string& b) { put32(b, kVocabAt, 0x7fffffff); },
       "Wortschatz mit 2147483647 Einträgen (erlaubt: 0 bis 51865)"},
      {"huge token", [](std::string& b) { put32(b, kVocabAt + 4, 0xffffffff); },
       "Eintrag 0 des Wortschatzes ist 4294967295 Bytes lang (erlaubt: höchstens 1024)"},
      {"five dimensions", [&](std::string& b) { put32(b, pos_emb, 5); },
       "Tensor Nr. 1 hat 5 Dimensionen (erlaubt: 1 bis 4)"},
      {"unknown tensor type", [&](std::string& b) { put32(b, conv1_b + 8, 99); },
       "Tensor 'encoder.conv1.bias' hat den unbekannten Typ 99"},
      {"another tensor type", [&](std::string& b) { put32(b, conv1_b + 8, 1); },
       "Tensor 'encoder.conv1.bias' hat den Typ f16 statt f32"},
      {"wrong shape", [&](std::string& b) { put32(b, conv1_w + 12, 4); },
       "Tensor 'encoder.conv1.weight' hat die Form [4, 80, 64] statt [3, 80, 64]"},
      {"unknown tensor", [&](std::string& b) { b[conv1_b + 12 + 8 + std::strlen("encoder.conv")] = '9'; },
       "unbekannter Tensor 'encoder.conv9.bias'"},
      // the loader counts loaded tensors, so a duplicate hides the missing one
      {"a tensor replaced by a duplicate", [&](std::string& b) { b.replace(query_b + 16 + 22, 5, "value"); },
       "Tensor 'encoder.blocks.0.attn.value.bias' kommt mehrfach vor"},
  };

  // a real load shows in the log through the library's own lines
  test::write_file(model_file_path("base"), v);
  {
    // This baseline load proves that the capture does see the library's own lines, so a count of
    // zero later means the library never opened the file.
    test::LogCapture logs("debug");
    ASSERT_TRUE(transcribe().ok());
    ASSERT_GT(logs.count("whisper: "), 0u);
  }

  // Every expected error quotes the path in the same form that path_text gives.
  const std::string path = path_text(model_file_path("base"));
  for (const auto& c : cases) {
    // Each case starts from the valid bytes, so one damage never carries over into the next case.
    std::string bytes = v;
    c.damage(bytes);
    test::write_file(model_file_path("base"), bytes);
    // A fresh capture per case makes the "whisper: " count belong to this case alone.
    test::LogCapture logs("debug");
    const auto r = transcribe();
    ASSERT_FALSE(r.ok()) << c.what;
    // The whole message is compared, so both the prefix and the reason must match character for
    // character.
    EXPECT_EQ(r.error(), "Fehler beim Laden des Modells: Modelldatei '" + path + "' ist beschädigt: " + c.reason)
        << c.what;
    EXPECT_EQ(logs.count("whisper: "), 0u) << c.what;
  }

  // and the whole model still transcribes
  test::write_file(model_file_path("base"), v);
  // After all the refused copies the valid model must load again, so no failed check leaves
  // anything behind that blocks a later load.
  const auto r = transcribe();
  EXPECT_TRUE(r.ok()) << r.error();
}

// A directory at the model path is refused as not a regular file, not reported as damaged.
TEST_F(ModelCheck, AFolderInThePlaceOfTheModelCannotBeRead) {
  std::filesystem::create_directories(model_file_path("base"));
  const auto r = transcribe();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Fehler beim Laden des Modells: Modelldatei '" + path_text(model_file_path("base")) +
                           "' kann nicht gelesen werden: keine gewöhnliche Datei");
}

}  // namespace
}  // namespace voxtrell
