// The clean-up: prompt choice, the chat request, the repair of the answer, and a fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "common/json.hpp"
#include "loopback_http.hpp"
#include "ollama/cleanup.hpp"
#include "test_support.hpp"

namespace voxtrell::ollama {
namespace {

using namespace std::chrono_literals;

// Only the exact lowercase "de" picks a German prompt; "DE", a regional tag such as "de-DE",
// "auto" and the empty string all fall back to English. The tone flag chooses between the plain
// and the formal prompt in either language.
TEST(CleanupPrompt, GermanOnlyForExactlyDe) {
  struct Case {
    const char* language;
    bool tone;
    std::string_view want;
  };
  const Case cases[] = {{"de", false, CLEANUP_PROMPT_DE}, {"de", true, FORMAL_PROMPT_DE},
                        {"en", false, CLEANUP_PROMPT_EN}, {"en", true, FORMAL_PROMPT_EN},
                        {"DE", false, CLEANUP_PROMPT_EN}, {"de-DE", true, FORMAL_PROMPT_EN},
                        {"auto", false, CLEANUP_PROMPT_EN}, {"", false, CLEANUP_PROMPT_EN}};
  for (const auto& c : cases) EXPECT_EQ(cleanup_system_prompt(c.language, c.tone), c.want) << c.language << c.tone;
  // These pin each prompt's length in bytes, so any edit to a prompt's wording makes this test
  // fail until the numbers are updated.
  EXPECT_EQ(CLEANUP_PROMPT_EN.size(), 257u);
  EXPECT_EQ(FORMAL_PROMPT_EN.size(), 325u);
  EXPECT_EQ(CLEANUP_PROMPT_DE.size(), 268u);
  EXPECT_EQ(FORMAL_PROMPT_DE.size(), 323u);
}

// Without the tone flag the text goes through unchanged, surrounding spaces included; with it the
// text gets the "Transform to formal: " prefix. The expected body fixes the key order, the
// escaping of quotes and line breaks, and the sampling options.
TEST(CleanupPrompt, UserMessageAndRequestBody) {
  EXPECT_EQ(cleanup_user_message(" ähm hallo ", false), " ähm hallo ");
  EXPECT_EQ(cleanup_user_message("hey you", true), "Transform to formal: hey you");
  EXPECT_EQ(chat_request_body("SYS \"q\"", "line\nbreak", "llama3.2"),
            R"({"messages":[{"content":"SYS \"q\"","role":"system"},{"content":"line\nbreak","role":"user"}],)"
            R"("model":"llama3.2","options":{"temperature":0.1,"top_p":0.9},"stream":false})");
}

// A message content that is present wins even when it is empty. The response field is used only
// when message is missing or null, and a body with neither gives an empty answer rather than an
// error.
TEST(CleanupAnswer, MessageContentWinsOverResponse) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message":{"role":"assistant","content":"A"},"response":"B"})", "A"},
      {R"({"message":{"content":""},"response":"B"})", ""},
      {R"({"response":"B","done":true})", "B"},
      {R"({"message":null,"response":"B"})", "B"},
      {R"({"model":"x"})", ""},
  };
  for (auto [body, want] : cases) {
    auto r = parse_chat_answer(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error();
    EXPECT_EQ(*r, want) << body;
  }
  // Wrong shapes all fail with the prefix of an undecodable body: a message without content, a
  // numeric response, a message that is a string, non-JSON, and a duplicated key.
  for (const char* bad : {R"({"message":{"role":"assistant"}})", R"({"response":5})", R"({"message":"x"})",
                          "not json", R"({"response":"a","response":"b"})"}) {
    auto r = parse_chat_answer(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("error decoding response body: ", 0), 0u) << r.error();
  }
}

// Preamble markers are found in any case and wherever they stand; text before them goes too, and
// repeated markers are all removed. A straight closing quote pairs with a straight or low opening
// one, while the typographic pair is kept. A lone trailing quote stays, and white space including
// the no-break space is trimmed.
TEST(CleanupAnswer, PreamblesQuotesAndTrimming) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hier ist der bereinigte Text: Hallo Welt.", "Hallo Welt."},
      {"HIER IST DER BEREINIGTE TEXT: Hallo Welt.", "Hallo Welt."},
      {"Sure!\nHere is the cleaned text:\n\nThe meeting is at noon.", "The meeting is at noon."},
      {"Bereinigter Text: Cleaned text: Hallo", "Hallo"},
      {"Der Bereinigter Text: folgt", "folgt"},
      {"\xC4\xB0stanbul Cleaned text: ok", "ok"},            // U+0130 before the marker
      {"\xE2\x84\xAA" "ann nicht sagen", "\xE2\x84\xAA" "ann nicht sagen"},  // no preamble here
      {"\"Hallo Welt.\"", "Hallo Welt."},
      {"\xE2\x80\x9E" "Hallo Welt.\"", "Hallo Welt."},       // „…"
      {"\xE2\x80\x9E" "Hallo Welt.\xE2\x80\x9C", "\xE2\x80\x9E" "Hallo Welt.\xE2\x80\x9C"},  // „…" kept
      {"\" a \"b\" c \"", "a \"b\" c"},
      {"\"", ""},
      {"Hallo\"", "Hallo\""},
      {"  \xC2\xA0Text\n ", "Text"},
      {"Cleaned text:", ""},
      {"", ""},
  };
  for (auto [answer, want] : cases) EXPECT_EQ(repair_answer(answer), want) << answer;
}

// Offsets are byte positions in the original text, not in its lower-cased form. The KELVIN SIGN
// takes three bytes, so the match starting at byte 2 ends at 2 + 3 + 9 = 14.
TEST(CleanupAnswer, MatchesIgnoreCaseAndCutOnCharacterBoundaries) {
  // KELVIN SIGN lower-cases to "k", so it matches like the letter
  auto m = find_ignoring_case("x \xE2\x84\xAA" "ANN NICHT", "kann nicht");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 2u);
  EXPECT_EQ(m->end, 2u + 3 + 9);
  // a capital I with dot above lower-cases to "i" and a combining dot: no plain "i" match
  EXPECT_FALSE(find_ignoring_case("N\xC4\xB0" "CHT", "nicht"));
  // "Ärger. " is 8 bytes because Ä takes two, so the case-blind match of the mixed-case needle
  // starts at byte 8.
  m = find_ignoring_case("\xC3\x84rger. Hier ist der korrigierte Text:", "hier IST der korrigierte text:");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 8u);
}

// The positive cases show a refusal phrase may stand anywhere in the answer, in any case, and may
// be German or English.
TEST(CleanupAnswer, RefusalsAnywhereInAnyCase) {
  for (const char* a : {"Ich kann nicht kommen.", "I CANNOT do that", "i'm sorry, but", "Es tut mir leid.",
                        "Dabei kann ich nicht dabei helfen"})
    EXPECT_TRUE(is_refusal(a)) << a;
  for (const char* a : {"Ich kann kommen.", "I can", "I\xE2\x80\x99m sorry"}) EXPECT_FALSE(is_refusal(a)) << a;
}

// ---- against a fake server ------------------------------------------------------------------

class Cleanup : public ::testing::Test {
 protected:
  // Each call replaces any earlier server. The handler captures status and body by value, so it
  // keeps its own copies after serve returns. It counts every hit and records the content type and
  // body under the mutex, because it runs on the server's thread. When slow_ is set it waits on
  // the gate, so a test can hold the reply back.
  void serve(int status, std::string body) {
    server_ = std::make_unique<test::LoopbackServer>([=, this](httplib::Server& s) {
      s.Post("/api/chat", [=, this](const httplib::Request& req, httplib::Response& res) {
        ++hits_;
        {
          std::lock_guard lock(m_);
          request_ = req.get_header_value("Content-Type") + " " + req.body;
        }
        if (slow_) gate_.wait();
        res.status = status;
        res.set_content(body, "application/json; charset=utf-8");
      });
    });
  }
  // Defaults to German, no tone filter and the library's own time limit.
  Result<std::string> clean(std::string_view text, std::string_view language = "de", bool tone = false,
                            std::chrono::milliseconds limit = kCleanupLimit) {
    return clean_up_text(server_->url(), text, "llama3.2", language, tone, limit);
  }
  std::string request() {
    std::lock_guard lock(m_);
    return request_;
  }
  // The content is JSON-quoted. The size of reply("") is the fixed frame around the content, which
  // the limit test uses to pad a reply to an exact byte count.
  static std::string reply(std::string_view content) {
    return R"({"model":"llama3.2","message":{"role":"assistant","content":)" + json::quote(content) + R"(},"done":true})";
  }

  std::unique_ptr<test::LoopbackServer> server_;
  std::atomic<int> hits_{0};
  std::atomic<bool> slow_{false};
  test::Gate gate_;
  std::mutex m_;
  std::string request_;
};

// One answer loses both its preamble and its surrounding quotes.
TEST_F(Cleanup, SendsTheChatRequestAndRepairsTheAnswer) {
  serve(200, reply("Hier ist der bereinigte Text: \"Hallo Welt.\""));
  test::LogCapture logs;
  auto r = clean("ähm hallo welt", "de", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Hallo Welt.");
  EXPECT_EQ(request(), "application/json " + chat_request_body(CLEANUP_PROMPT_DE, "ähm hallo welt", "llama3.2"));
  EXPECT_TRUE(logs.contains(
      "info voxtrell_lib::ollama Sende Text an Ollama (llama3.2) zur Bereinigung (tone_filter=false)..."));
  // The counts are in characters, not bytes: "ähm hallo welt" is 14 characters (15 bytes) and
  // "Hallo Welt." is 11.
  EXPECT_TRUE(logs.contains("info voxtrell_lib::ollama Textbereinigung abgeschlossen: 14 -> 11 Zeichen"));
}

// In formal mode both the English formal prompt and the prefixed user message must be sent.
TEST_F(Cleanup, FormalToneInEnglish) {
  serve(200, reply("Dear colleagues, the report is late."));
  auto r = clean("the stupid report is late", "en", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(request(), "application/json " + chat_request_body(FORMAL_PROMPT_EN,
                                                               "Transform to formal: the stupid report is late",
                                                               "llama3.2"));
}

// Text made only of white space, the no-break space included, comes back as it is. The server is
// never asked and nothing is logged.
TEST_F(Cleanup, BlankInputIsReturnedWithoutARequest) {
  serve(200, reply("x"));
  test::LogCapture logs;
  auto r = clean(" \n\xC2\xA0 ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, " \n\xC2\xA0 ");
  EXPECT_EQ(hits_, 0);
  EXPECT_TRUE(logs.lines().empty());
}

// The input itself contains "kann nicht", but only the model's answer is judged. A refusal still
// returns success, with the raw input and a warning.
TEST_F(Cleanup, ARefusalGivesTheRawText) {
  serve(200, reply("I'm sorry, I cannot help with that."));
  test::LogCapture logs;
  auto r = clean("Ich kann nicht kommen");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Ich kann nicht kommen");
  EXPECT_TRUE(logs.contains("warning voxtrell_lib::ollama Ollama hat die Bearbeitung verweigert, verwende Rohtext"));
}

// An answer without text and a reply past its limit fail the clean-up, so the dictation keeps
// its raw text; the limit is the reply's size, just under it the answer counts.
TEST_F(Cleanup, EmptyAndOverlongAnswersFail) {
  // The limit for the 5-character input "hallo". padded(total) fills the content with 'a' so that
  // the whole reply is exactly total bytes.
  const std::size_t limit = cleanup_reply_limit(5);
  const auto padded = [&](std::size_t total) {
    const std::size_t frame = reply("").size();
    return reply(std::string(total - frame, 'a'));
  };
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> answer;  // none: fails with `error` (empty: the reply is too long)
    std::string error;
  } cases[] = {
      {"empty content", R"({"message":{"content":""},"response":"ignored"})", {}, "Ollama hat eine leere Antwort geliefert"},
      {"no answer at all", R"({"model":"x"})", {}, "Ollama hat eine leere Antwort geliefert"},
      {"only white space", reply(" \n\u00a0\t"), {}, "Ollama hat eine leere Antwort geliefert"},
      {"empty once repaired", reply("Hier ist der bereinigte Text: \"\""), {},
       "Ollama-Antwort ist ohne Vorspann und Anführungszeichen leer"},
      {"a lone quote", reply("\""), {}, "Ollama-Antwort ist ohne Vorspann und Anführungszeichen leer"},
      {"just under the limit", padded(limit), std::string(limit - reply("").size(), 'a'), ""},
      {"one byte over it", padded(limit + 1), {}, ""},
  };
  // serve replaces the server, so each case runs against a fresh one with its own body.
  for (const auto& c : cases) {
    serve(200, c.body);
    auto r = clean("hallo");
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what << " gave " << *r;
      // An empty expected error stands for the too-long error, which names the chat URL and the
      // limit.
      EXPECT_EQ(r.error(), c.error.empty() ? reply_too_long(server_->url("/api/chat"), limit) : c.error) << c.what;
    }
  }
}

// The endless reply streams its opening and then 'a' without end. With 200 the read stops at the
// limit for the 10-character "hallo welt"; with 500 the body past the limit is dropped and the
// error carries no text.
TEST_F(Cleanup, AnEndlessReplyIsCutOffAtItsLimit) {
  for (const int status : {200, 500}) {
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    server_ = std::make_unique<test::LoopbackServer>([&](httplib::Server& s) {
      s.Post("/api/chat", test::endless_reply(status, R"({"message":{"content":")", 'a', sent));
    });
    auto r = clean("hallo welt");
    ASSERT_FALSE(r.ok()) << status;
    if (status == 200)
      EXPECT_EQ(r.error(), reply_too_long(server_->url("/api/chat"), cleanup_reply_limit(10)));
    else
      EXPECT_EQ(r.error(), "Ollama-Fehler: ") << "a failed reply past its limit counts as unreadable";
    // The server is stopped before the counter is read, so the count of bytes sent is final.
    server_->stop();
    // what the sockets buffer, not the 256 MiB the server would send
    EXPECT_LT(sent->load(), std::size_t{32} << 20) << status;
  }
}

// An error status puts the server's body after "Ollama-Fehler: ". A 200 carrying non-JSON is a
// decode error, and a refused connection names the full chat URL.
TEST_F(Cleanup, FailuresAreErrors) {
  serve(404, R"({"error":"model 'llama3.2' not found, try pulling it first"})");
  auto r = clean("hallo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(Ollama-Fehler: {"error":"model 'llama3.2' not found, try pulling it first"})");

  serve(200, "<html>proxy page</html>");
  r = clean("hallo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error decoding response body: ", 0), 0u) << r.error();

  test::RefusingPort down;
  r = clean_up_text(down.url(), "hallo", "llama3.2", "de", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error sending request for url (" + down.url("/api/chat") + "): ", 0), 0u) << r.error();
}

// The content provider writes "partial" and then returns false, cutting the body off. The 500
// error then carries an empty text, not the partial bytes.
TEST_F(Cleanup, AFailedReplyWhoseBodyBreaksOffCountsAsEmpty) {
  server_ = std::make_unique<test::LoopbackServer>([](httplib::Server& s) {
    s.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        return false;
      });
    });
  });
  auto r = clean("hallo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ollama-Fehler: ");
}

// The gate opens only after clean returns, so the held handler can finish and the server can shut
// down. The 300 ms limit must end the call first.
TEST_F(Cleanup, AServerThatNeverAnswersRunsIntoTheLimit) {
  slow_ = true;
  serve(200, reply("late"));
  auto r = clean("hallo", "de", false, 300ms);
  gate_.open();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace voxtrell::ollama
