/*
 * Checks the json module end to end: json::parse's refusals and the messages that place them, what
 * a parsed value keeps (member order, repeated keys, the literal text and whether it was an
 * integer, positions), the typed readers and ObjectReader built on parsed values, and the
 * formatting of json::quote, format_f32/format_f64 and Writer. Messages carry an "at line L column
 * C" suffix whose columns count from 1. json::normalize_arguments runs after parse and changes
 * what later reads report, so several tests call it between the two.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "common/json.hpp"

using namespace voxtrell;

// Each text must fail, and its message must contain the fragment. A leading byte-order mark is
// refused as a value. "01" stops the number after its 0, so the 1 is trailing.
TEST(JsonParse, RefusesWhatIsNotOneValue) {
  struct Case {
    const char* text;
    const char* error;  // fragment of the message
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte-order mark
      {"{\"a\":1,}", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\" 1}", "expected `:`"},
      {"{1:2}", "key must be a string"},
      {"\"a\x01\"", "control character"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\udc00\"", "lone leading surrogate"},
      {"01", "trailing characters"},
      {"1.", "EOF while parsing a value"},
      {"-", "EOF while parsing a value"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"nul", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
  // Two hundred open brackets hit the nesting limit before the missing closers would be reported
  // as an end of input.
  std::string deep(200, '[');
  EXPECT_NE(json::parse(deep).error().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonParse, KeepsOrderRepeatsNumbersAndDecodesEscapes) {
  auto r = json::parse(" \t\r\n{\"b\":1,\"a\":-2.5e3,\"b\":\"\\u00e4\\ud83c\\udfa4\\n\\/\"} \n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].first, "b");
  EXPECT_TRUE(r->members[0].second.integer_literal);
  EXPECT_EQ(r->members[1].second.text, "-2.5e3");
  EXPECT_FALSE(r->members[1].second.integer_literal);
  EXPECT_EQ(r->members[2].second.text, "ä🎤\n/");
  EXPECT_EQ(r->members[1].second.line, 2u);

  // Merging repeated keys also clears positions, so line drops to 0.
  json::normalize_arguments(*r);
  ASSERT_EQ(r->members.size(), 2u);  // the last value wins, at the first key's place
  EXPECT_EQ(r->members[0].second.text, "ä🎤\n/");
  EXPECT_EQ(r->members[0].second.line, 0u);
}

// Only integer literals count as integers: "300.0" and "3e2" are refused even though their values
// fit. "2147483648" fits u32 but is one past the i32 maximum.
TEST(JsonRead, IntegersHonourTheirExactRange) {
  struct Case {
    const char* literal;
    bool u32_ok, i32_ok, u64_ok;
  } cases[] = {
      {"0", true, true, true},
      {"4294967295", true, false, true},
      {"4294967296", false, false, true},
      {"-1", false, true, false},
      {"-2147483648", false, true, false},
      {"2147483648", true, false, true},
      {"18446744073709551615", false, false, true},
      {"18446744073709551616", false, false, false},
      {"300.0", false, false, false},
      {"3e2", false, false, false},
      {"-9223372036854775809", false, false, false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.literal);
    ASSERT_TRUE(v) << c.literal;
    EXPECT_EQ(json::read_u32(*v).ok(), c.u32_ok) << c.literal;
    EXPECT_EQ(json::read_i32(*v).ok(), c.i32_ok) << c.literal;
    EXPECT_EQ(json::read_u64(*v).ok(), c.u64_ok) << c.literal;
  }
  auto v = json::parse("300.0");
  EXPECT_EQ(json::read_u32(*v).error(), "invalid type: floating point `300.0`, expected u32 at line 1 column 1");
  v = json::parse("-1");
  json::normalize_arguments(*v);
  EXPECT_EQ(json::read_u64(*v).error(), "invalid value: integer `-1`, expected u64");
  v = json::parse("null");
  EXPECT_EQ(json::read_string(*v).error(), "invalid type: null, expected a string at line 1 column 1");
  EXPECT_FALSE(json::read_optional_string(*v)->has_value());
}

TEST(JsonRead, FloatsAreTheNearest32BitValue) {
  struct Case {
    const char* literal;
    float expected;
  } cases[] = {{"3.3", 3.3f}, {"12", 12.0f}, {"1e-50", 0.0f}, {"-0.0000625", -0.0000625f}, {"16777217", 16777216.0f},
               // beyond the range: the largest finite float, never an infinity that writes as null
               {"1e39", std::numeric_limits<float>::max()}, {"-1e39", std::numeric_limits<float>::lowest()},
               {"1e400", std::numeric_limits<float>::max()}, {"-1e400", std::numeric_limits<float>::lowest()},
               {"340282356779733661637539395458142568448", std::numeric_limits<float>::max()}};
  for (const auto& c : cases) {
    auto v = json::parse(c.literal);
    auto f = json::read_f32(*v);
    ASSERT_TRUE(f) << c.literal;
    EXPECT_EQ(*f, c.expected) << c.literal;
    // The text that format_f32 writes must parse back to the same float.
    EXPECT_EQ(json::read_f32(*json::parse(json::format_f32(*f))).value(), *f) << c.literal;
  }
}

TEST(JsonRead, ObjectReaderRefusesRepeatedDeclaredKeys) {
  auto v = json::parse("{\n  \"model\": \"a\",\n  \"other\": 1,\n  \"other\": 2,\n  \"model\": \"b\"\n}");
  auto obj = json::ObjectReader::open(*v, "struct X");
  ASSERT_TRUE(obj);
  // The repeated "other" fails as well, even though the question concerns a different key.
  EXPECT_TRUE(obj->optional("other").ok() == false);  // any key asked for is checked
  auto model = obj->optional("model");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), "duplicate field `model` at line 5 column 12");
  EXPECT_EQ(*obj->optional("absent"), nullptr);
  // A missing field has no position of its own, so the object's position is reported.
  EXPECT_EQ(obj->required("absent").error(), "missing field `absent` at line 1 column 1");
  auto arr = json::parse("[]");
  EXPECT_EQ(json::ObjectReader::open(*arr, "struct X").error(), "invalid type: sequence, expected struct X at line 1 column 1");
}

TEST(JsonWrite, ExactFormsOfStringsNumbersAndLayout) {
  EXPECT_EQ(json::quote("a\"b\\c\b\f\n\r\t\x01\x1f\x7f Grüße /"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f Grüße /\"");
  struct F32 {
    float f;
    const char* text;
  } floats[] = {{3.3f, "3.3"}, {12.0f, "12.0"}, {0.0000625f, "0.0000625"}, {0.0f, "0.0"}, {-1.5f, "-1.5"},
                {1e10f, "10000000000.0"}, {0.1f, "0.1"}};
  for (const auto& c : floats) EXPECT_EQ(json::format_f32(c.f), c.text);
  // The float widened to double shows its real binary value, whereas format_f32 writes the
  // shortest float text, "3.3".
  EXPECT_EQ(json::format_f64(static_cast<double>(3.3f)), "3.299999952316284");
  EXPECT_EQ(json::format_f64(12.0), "12.0");
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::infinity()), "null");

  // Pretty output indents by two spaces per level and keeps empty containers on one line as [] or
  // {}.
  json::Writer pretty(true);
  pretty.begin_object().key("a").begin_array().end_array().key("b").begin_object().end_object();
  pretty.key("c").begin_array().value(std::int64_t{-1}).value(true).null().end_array().end_object();
  EXPECT_EQ(pretty.str(), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    -1,\n    true,\n    null\n  ]\n}");

  json::Writer compact;
  compact.begin_object().key("a").begin_array().value("x").value(std::uint64_t{18446744073709551615u}).end_array();
  compact.key("b").value(2.5f).end_object();
  EXPECT_EQ(compact.str(), "{\"a\":[\"x\",18446744073709551615],\"b\":2.5}");
}
