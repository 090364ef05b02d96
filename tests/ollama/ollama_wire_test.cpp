// The Ollama client's pure parts: replies read from the server and values sent to the page.
#include <gtest/gtest.h>

#include "ollama/ollama_client.hpp"

namespace voxtrell::ollama {
namespace {

// Sizes are divided by 2^30, not 10^9, and rounded half away from zero: 268435456 is 0.25 and
// gives 0.3, 53687091 lies just under 0.05 and gives 0.0, and 2019393189 is about 1.88 and gives
// 1.9.
TEST(OllamaSizes, GigabytesRoundedToOneDecimalHalvesAwayFromZero) {
  const std::pair<std::uint64_t, double> cases[] = {
      {2'019'393'189, 1.9}, {4'661'224'676, 4.3}, {268'435'456, 0.3}, {53'687'091, 0.0}, {0, 0.0}, {1ull << 30, 1.0}};
  for (auto [bytes, want] : cases) EXPECT_DOUBLE_EQ(size_in_gb(bytes), want) << bytes;
}

TEST(OllamaDates, TextBeforeTheFirstCapitalT) {
  EXPECT_EQ(date_part("2024-05-01T12:34:56.789+02:00"), "2024-05-01");
  EXPECT_EQ(date_part("2024-05-01"), "2024-05-01");
  EXPECT_EQ(date_part(""), "");
  // Only the uppercase T splits, so the lowercase t stays in the date.
  EXPECT_EQ(date_part("2024t05T01"), "2024t05");
}

TEST(OllamaTags, ModelListsAndTheirFaults) {
  struct Case {
    const char* body;
    bool ok;
    std::size_t count;
  };
  // A null or missing models list parses as empty and unknown keys are ignored. Any faulty entry
  // fails the whole reply: one without a name, a negative or fractional size, a repeated key, or a
  // non-string date. A non-object body also fails.
  const Case cases[] = {
      {R"({"models":null})", true, 0},
      {R"({})", true, 0},
      {R"( {"models":[]} )", true, 0},
      {R"({"models":[{"name":"a","digest":"x","details":{"f":1}}],"other":[1]})", true, 1},
      {R"({"models":[{"name":"a"},{"size":1}]})", false, 0},  // one entry without name spoils all
      {R"({"models":[{"name":"a","size":-1}]})", false, 0},
      {R"({"models":[{"name":"a","size":1.5}]})", false, 0},
      {R"({"models":[{"name":"a","name":"b"}]})", false, 0},
      {R"({"models":[{"name":"a","modified_at":7}]})", false, 0},
      {R"({"models":{}})", false, 0},
      {R"(Internal Server Error)", false, 0},
      {R"([])", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_tags_response(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (r.ok()) EXPECT_EQ(r->size(), c.count) << c.body;
  }
}

TEST(OllamaTags, EntriesCarryNameSizeAndDate) {
  auto r = parse_tags_response(
      R"({"models":[{"name":"llama3.2:latest","size":2019393189,"modified_at":"2024-05-01T12:34:56.789+02:00"},)"
      R"({"name":"tiny","size":null,"modified_at":null}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // The braces fill installed, running and models in that order. A null size shows as 0.0 and a
  // null date as an empty string.
  EXPECT_EQ(ollama_status_to_json({true, true, *r}),
            R"({"installed":true,"running":true,"models":[{"name":"llama3.2:latest","size_gb":1.9,"modified_at":"2024-05-01"},)"
            R"({"name":"tiny","size_gb":0.0,"modified_at":""}]})");
  EXPECT_EQ(ollama_status_to_json({}), R"({"installed":false,"running":false,"models":[]})");
}

TEST(PullProgress, PercentOfOneLine) {
  // The percent is completed times 100 over total, cut down and not capped: 2 of 3 gives 66 and
  // 150 of 100 gives 150. A huge completed saturates at the largest 32-bit value. A missing or
  // zero total, a wrongly typed field or a repeated key gives no value.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {R"({"status":"pulling","total":200,"completed":50})", 25},
      {R"({"total":100,"completed":150})", 150},
      {R"({"total":3,"completed":2,"digest":"sha"})", 66},
      {R"({"total":0,"completed":0})", std::nullopt},
      {R"({"total":100})", std::nullopt},
      {R"({"completed":100})", std::nullopt},
      {R"({"error":"pull model manifest: file does not exist"})", std::nullopt},
      {R"({"total":"100","completed":1})", std::nullopt},
      {R"({"status":5,"total":100,"completed":1})", std::nullopt},
      {R"({"total":100,"total":100,"completed":1})", std::nullopt},
      {R"({"total":1,"completed":18446744073709551615})", 4294967295u},
      {"not json", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(pull_line_percent(std::string(line) + "\n"), want) << line;
}

TEST(PullProgress, LinesAcrossPiecesAndOnlyChangesSent) {
  PullProgressReader r;
  std::vector<std::uint32_t> sent;
  auto feed = [&](std::string_view piece) {
    for (auto p : r.feed(piece)) sent.push_back(p);
  };
  // The reader starts from 0, so a first value of 0 counts as no change.
  feed(R"({"status":"pulling manifest"})" "\n" R"({"total":100,"completed":0})" "\n");  // 0 equals the start
  EXPECT_TRUE(sent.empty());
  feed(R"({"total":100,"comp)");
  // The line split across two feeds yields 10. The repeated 10 is dropped as unchanged, and 10.5
  // is not a valid count.
  feed(R"(leted":10})" "\n" R"({"total":100,"completed":10})" "\n" R"({"total":100,"completed":10.5})" "\n");
  // Garbage and empty lines are skipped. A fall from 42 to 7 is still a change and is sent.
  feed("garbage\n\n" R"({"total":100,"completed":42})" "\n" R"({"total":100,"completed":7})" "\n");
  // Without a line feed the 99 stays buffered and is never reported.
  feed(R"({"total":100,"completed":99})");  // never ends with a line feed
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{10, 42, 7}));
}

// Only the whole-program tests move the client: the stand-in address needs the automation switch.
TEST(OllamaAddress, TestAddressOnlyUnderAutomation) {
  // OLLAMA_BASE_URL is fixed at build time.
  const std::string fixed(OLLAMA_BASE_URL);
  struct Case {
    const char* automation;
    const char* test_url;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, fixed},
      {nullptr, "http://127.0.0.1:4711", fixed},
      {"0", "http://127.0.0.1:4711", fixed},
      {"true", "http://127.0.0.1:4711", fixed},
      {"1", nullptr, fixed},
      {"1", "", fixed},
      {"1", "http://127.0.0.1:4711", "http://127.0.0.1:4711"},
  };
  // The test address is used only when automation is exactly "1" and the address is non-empty.
  // Every other case, including "true", keeps the fixed address.
  for (const auto& c : cases)
    EXPECT_EQ(ollama_base_url(c.automation, c.test_url), c.want)
        << (c.automation ? c.automation : "unset") << " / " << (c.test_url ? c.test_url : "unset");
}

}  // namespace
}  // namespace voxtrell::ollama
