#include <gtest/gtest.h>

#include "transcribe/dictionary.hpp"
#include "test_support.hpp"

using namespace voxtrell;

TEST(InitialPrompt, LanguageAndWords) {
  struct Case {
    std::vector<std::string> words;
    std::string language;
    std::string prompt;
  } cases[] = {
      {{}, "de", "Hallo, dies ist eine Sprachaufnahme auf Deutsch."},
      {{}, "en", "Hello, this is a voice recording in English."},
      {{"Kubernetes", "Müller"}, "de", "Folgende Begriffe können vorkommen: Kubernetes, Müller. Dies ist eine Sprachaufnahme auf Deutsch."},
      {{"Kubernetes", "Müller"}, "auto", "The following terms may appear: Kubernetes, Müller. This is a voice recording in English."},
      {{"Kubernetes", "Müller"}, "DE", "The following terms may appear: Kubernetes, Müller. This is a voice recording in English."},
      {{"Kubernetes"}, "de-DE", "The following terms may appear: Kubernetes. This is a voice recording in English."},
      {{"Solo"}, "", "The following terms may appear: Solo. This is a voice recording in English."},
      {{" a", ""}, "en", "The following terms may appear:  a, . This is a voice recording in English."},
      {{"x", "x", "a, b."}, "de", "Folgende Begriffe können vorkommen: x, x, a, b.. Dies ist eine Sprachaufnahme auf Deutsch."},
  };
  for (const auto& c : cases) EXPECT_EQ(build_initial_prompt(c.words, c.language), c.prompt);
}

TEST(DictionaryFile, ExactFormAndRoundTrip) {
  test::TempDataHome home;
  EXPECT_TRUE(load_dictionary().words.empty());
  ASSERT_TRUE(save_dictionary_file({{"Kubernetes", "Müller \"M\"", "tab\t"}}));
  EXPECT_EQ(test::read_file(home.file("dictionary.json")),
            "{\n  \"words\": [\n    \"Kubernetes\",\n    \"Müller \\\"M\\\"\",\n    \"tab\\t\"\n  ]\n}");
  EXPECT_EQ(load_dictionary().words, (std::vector<std::string>{"Kubernetes", "Müller \"M\"", "tab\t"}));
  ASSERT_TRUE(save_dictionary_file({}));
  EXPECT_EQ(test::read_file(home.file("dictionary.json")), "{\n  \"words\": []\n}");
  EXPECT_TRUE(load_dictionary().words.empty());
  EXPECT_EQ(dictionary_to_json({{"a", "b"}}), "{\"words\":[\"a\",\"b\"]}");
}

TEST(DictionaryFile, UnreadableFilesReadAsEmpty) {
  test::TempDataHome home;
  struct Case {
    std::string text;
    std::size_t words;  // expected count when read
  } cases[] = {
      {"{\"words\":[\"a\"],\"extra\":{\"x\":1}}", 1},
      {"{\"other\":[]}", 0},
      {"{\"words\":[\"a\"],\"words\":[\"b\"]}", 0},
      {"{\"words\":[\"a\",1]}", 0},
      {"{\"words\":[\"a\"]} trailing", 0},
      {"\xEF\xBB\xBF{\"words\":[\"a\"]}", 0},
      {"{\"words\":[\"\xFF\"]}", 0},
      {" \r\n{\"words\":[\"a\",\"b\"]}\t\n", 2},
  };
  for (const auto& c : cases) {
    test::write_file(home.file("dictionary.json"), c.text);
    EXPECT_EQ(load_dictionary().words.size(), c.words) << c.text;
  }
  // the unreadable file is kept beside the new one
  test::write_file(home.file("dictionary.json"), "{\"words\":[1]}");
  ASSERT_TRUE(save_dictionary_file({{"neu"}}));
  EXPECT_EQ(test::read_file(home.file("dictionary.json.bak")), "{\"words\":[1]}");
  EXPECT_EQ(load_dictionary().words, std::vector<std::string>{"neu"});
}
