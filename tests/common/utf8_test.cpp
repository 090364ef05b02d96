#include <gtest/gtest.h>

#include "common/utf8.hpp"

using namespace voxtrell;

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"Grüße", true, "Grüße"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                         // truncated sequence at the end
      {"\xE2\x82" "x", false, "\xEF\xBF\xBD" "x"},              // one U+FFFD for the maximal subpart
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate code point
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong form
      {"\xF0\x9F\x8E\xA4", true, "\xF0\x9F\x8E\xA4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::to_valid_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, TrimAndWordsUseUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim("\xE3\x80\x80 Hallo Welt\n\xC2\xA0"), "Hallo Welt");
  EXPECT_EQ(utf8::trim(" \t "), "");
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no white space
  struct Case {
    std::string text;
    std::size_t words;
  } cases[] = {
      {"zwei  Wörter\n", 2},
      {" \t\r\n", 0},
      {"", 0},
      {"a\xC2\xA0" "b", 2},          // no-break space splits
      {"a\xE2\x80\x8B" "b", 1},      // zero-width space does not
      {"a\xE2\x80\xAF" "b\xE3\x80\x80" "c", 3},
      {"Hallo, Welt. Ende", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::count_words(c.text), c.words) << c.text;
}
