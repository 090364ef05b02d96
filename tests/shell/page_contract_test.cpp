// The page contract without a web view: what a message's own reply carries, which answers come
// later as a settle script, and that such a script holds its texts whole in ASCII alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_contract.hpp"

namespace voxtrell::shell {
namespace {

// The page-load key is 32 lower-case hex digits. The refusal tests vary its length and letter
// case.
const std::string kLoad = "0123456789abcdef0123456789abcdef";

// Builds an invoke message with fixed arguments and the page-load key; call is the call number,
// "7" unless given.
PageMessage invoke_message(std::string cmd, std::string call = "7") {
  PageMessage m;
  m.kind = "invoke";
  m.cmd = std::move(cmd);
  m.args = R"({"a":1})";
  m.load = kLoad;
  m.call = std::move(call);
  return m;
}

// The texts a bridge script hands to the page object's method, read back as the page would.
std::vector<std::string> script_arguments(const std::string& script, const std::string& method) {
  // A script must be exactly this head, a comma-separated list of JSON values, and ");". Wrapping
  // that list in brackets lets the JSON parser read the arguments back.
  const std::string head = "window.__VOXTRELL__&&window.__VOXTRELL__." + method + "(";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  auto v = json::parse("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
  EXPECT_TRUE(v) << script;
  std::vector<std::string> out;
  if (v)
    for (const auto& item : v->items) out.push_back(item.text);
  return out;
}
std::vector<std::string> settle_arguments(const std::string& script) { return script_arguments(script, "_settle"); }

// A hook table whose commands answer at once, from another thread while the message is still
// handled, or later (kept for the test).
struct Commands {
  Hooks hooks;
  // held keeps replies unanswered for the test to call later. seen records the label, command and
  // arguments of every call that reached the hook.
  std::vector<ReplyFn> held;
  std::vector<std::string> seen;
  Commands() {
    hooks.invoke = [this](std::string_view label, std::string_view cmd, std::string_view args, ReplyFn reply) {
      seen.push_back(std::string(label) + " " + std::string(cmd) + " " + std::string(args));
      if (cmd == "value") return reply(true, R"({"n":1})");
      if (cmd == "empty") return reply(true, "");
      if (cmd == "fails") return reply(false, "kaputt: \"zitiert\"");
      if (cmd == "broken") return reply(false, "Datei /tmp/a\xff" "b fehlt");
      // The reply runs on another thread, but join makes it finish before invoke returns, so it
      // still counts as answered during handling.
      if (cmd == "other_thread") return std::thread([reply] { reply(true, "2"); }).join();
      if (cmd == "held") return held.push_back(reply);
      reply(false, "Command " + std::string(cmd) + " not found");
    };
  }
};

struct Answered {
  std::string now;
  std::vector<std::string> later;
};

// Runs one message for window "main" with an opener that approves only one address. Scripts posted
// later go to a shared vector, which the posting function holds by copy.
Answered answer(const PageMessage& m, const Hooks& hooks, bool own_page = true) {
  auto later = std::make_shared<std::vector<std::string>>();
  Answered a;
  a.now = answer_page_message("main", own_page, m, hooks,
                              [](const std::string& url) { return url == "https://example.invalid/ok"; },
                              [later](std::string script) { later->push_back(std::move(script)); });
  // Copies whatever was posted by the time answer_page_message returned.
  a.later = *later;
  return a;
}

TEST(PageContract, AnswersGivenWhileTheMessageIsHandledTravelInItsOwnReply) {
  Commands commands;
  PageMessage open_ok;
  open_ok.kind = "open";
  open_ok.url = "https://example.invalid/ok";
  open_ok.load = kLoad;
  open_ok.call = "3";
  PageMessage open_refused = open_ok;
  open_refused.url = "file:///etc/passwd";
  PageMessage strange = invoke_message("value");
  strange.kind = "eval";
  struct Case {
    const char* what;
    PageMessage message;
    std::string reply;
  } cases[] = {
      {"a value", invoke_message("value"), R"({"ok":true,"value":{"n":1}})"},
      {"no value is null", invoke_message("empty"), R"({"ok":true,"value":null})"},
      {"an error, quoted", invoke_message("fails"), R"({"ok":false,"error":"kaputt: \"zitiert\""})"},
      {"an error with a broken byte", invoke_message("broken"), "{\"ok\":false,\"error\":\"Datei /tmp/a\uFFFDb fehlt\"}"},
      {"an unknown command", invoke_message("nope"), R"({"ok":false,"error":"Command nope not found"})"},
      {"an answer from another thread", invoke_message("other_thread"), R"({"ok":true,"value":2})"},
      {"an address for the browser", open_ok, R"({"ok":true,"value":null})"},
      {"an address kept from the browser", open_refused,
       R"({"ok":false,"error":"Diese Adresse wird nicht im Browser geöffnet: file:///etc/passwd"})"},
      {"an unknown kind", strange, R"({"ok":false,"error":"unbekannte Nachricht"})"},
  };
  // Every answer given before answer_page_message returns becomes its return value, so no settle
  // script follows it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answered a = answer(c.message, commands.hooks);
    EXPECT_EQ(a.now, c.reply);
    EXPECT_TRUE(a.later.empty());
  }
  // The hook received the window label, the command and the raw argument text.
  EXPECT_EQ(commands.seen.front(), R"(main value {"a":1})");

  // without an invoke hook every command is unknown
  EXPECT_EQ(answer(invoke_message("value"), Hooks{}).now, R"({"ok":false,"error":"Command value not found"})");
}

TEST(PageContract, MessagesThatAreNotOursAreRefusedAndReachNoCommand) {
  Commands commands;
  PageMessage no_load = invoke_message("value");
  no_load.load = "";
  PageMessage short_load = invoke_message("value");
  short_load.load = kLoad.substr(1);
  PageMessage upper_load = invoke_message("value");
  upper_load.load = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    const char* what;
    PageMessage message;
    bool own_page;
    std::string reply;
  } cases[] = {
      // another frame, or a page from elsewhere: the caller found no key
      {"a foreign frame or page", invoke_message("value"), false,
       R"({"ok":false,"error":"Befehle stehen nur den eigenen Seiten des Programms offen"})"},
      {"no page load", no_load, true, R"({"ok":false,"error":"unbekannte Nachricht"})"},
      {"a short page load", short_load, true, R"({"ok":false,"error":"unbekannte Nachricht"})"},
      {"a page load not in lower case", upper_load, true, R"({"ok":false,"error":"unbekannte Nachricht"})"},
      {"no call", invoke_message("value", ""), true, R"({"ok":false,"error":"unbekannte Nachricht"})"},
      {"call 0", invoke_message("value", "0"), true, R"({"ok":false,"error":"unbekannte Nachricht"})"},
      {"a call that is no number", invoke_message("value", "1);alert(1"), true,
       R"({"ok":false,"error":"unbekannte Nachricht"})"},
      {"a call past 15 digits", invoke_message("value", "1234567890123456"), true,
       R"({"ok":false,"error":"unbekannte Nachricht"})"},
  };
  // Each malformed key or call number gets the same unknown-message error; a foreign page gets its
  // own error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answered a = answer(c.message, commands.hooks, c.own_page);
    EXPECT_EQ(a.now, c.reply);
    EXPECT_TRUE(a.later.empty());
  }
  // seen.front() is evaluated only when the expectation fails, that is, when seen is not empty.
  EXPECT_TRUE(commands.seen.empty()) << commands.seen.front();
}

TEST(PageContract, ALaterAnswerSettlesItsOwnCallThroughAScript) {
  Commands commands;
  std::vector<std::string> later;
  // post returns the immediate reply text, which is kPendingReply for a call whose reply is still
  // held.
  auto post = [&](PageMessage m) {
    return answer_page_message("main", true, m, commands.hooks, [](const std::string&) { return false; },
                               [&later](std::string script) { later.push_back(std::move(script)); });
  };
  EXPECT_EQ(post(invoke_message("held", "41")), kPendingReply);
  EXPECT_EQ(post(invoke_message("held", "42")), kPendingReply);
  ASSERT_EQ(commands.held.size(), 2u);
  EXPECT_TRUE(later.empty());

  // answered in the other order, one of them from another thread
  std::thread([&] { commands.held[1](false, "Download fehlgeschlagen: HTTP-Status 404"); }).join();
  commands.held[0](true, R"({"text":"Grüße"})");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(settle_arguments(later[0]),
            (std::vector<std::string>{kLoad, "42", R"({"ok":false,"error":"Download fehlgeschlagen: HTTP-Status 404"})"}));
  EXPECT_EQ(settle_arguments(later[1]), (std::vector<std::string>{kLoad, "41", R"({"ok":true,"value":{"text":"Grüße"}})"}));
}

TEST(PageContract, ASettleScriptIsAsciiAndHoldsEveryTextWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::string read_back;
  } cases[] = {
      {"quotes and backslashes", R"({"ok":false,"error":"a \"b\" \\ c"})", R"({"ok":false,"error":"a \"b\" \\ c"})"},
      {"line and paragraph separators", "x\u2028y\u2029z", "x\u2028y\u2029z"},
      {"control characters and NUL", std::string("a\nb\tc\0d", 7), std::string("a\nb\tc\0d", 7)},
      {"umlauts and a character beyond the BMP", "Grüße 🎤", "Grüße 🎤"},
      {"a script end and a comment", "</script><!-- */ //", "</script><!-- */ //"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xc3", "a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every byte must be printable ASCII, so non-ASCII text, separators, NUL and script-closing
    // text are escaped, yet all read back unchanged. Bytes that are not valid UTF-8 read back as
    // U+FFFD.
    const std::string script = settle_script(kLoad, "9", c.text);
    for (unsigned char ch : script) ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch) << " in " << script;
    EXPECT_EQ(settle_arguments(script), (std::vector<std::string>{kLoad, "9", c.read_back}));
  }
}

TEST(PageContract, AnEventScriptIsAsciiAndItsPayloadReachesThePageAsValidJson) {
  struct Case {
    const char* what;
    std::string payload;
    std::string text_read_back;  // the one string the payload holds, as the page reads it
  } cases[] = {
      {"a path with bytes that are not UTF-8", "\"/home/dh-\xe4\xf6/voxtrell/history.json\"",
       "/home/dh-\uFFFD\uFFFD/voxtrell/history.json"},
      {"a cut multi-byte character at the end", "\"Grü\xc3\"", "Grü\uFFFD"},
      {"separators, a script end and an emoji", "\"a\u2028b</script>🎤\"", "a\u2028b</script>🎤"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The payload travels as JSON text inside a string argument, which the test parses a second
    // time. Invalid UTF-8 in it is repaired so that second parse still succeeds.
    const std::string script = emit_script("history-save-failed", c.payload);
    for (unsigned char ch : script) ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch) << " in " << script;
    const auto args = script_arguments(script, "_emit");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "history-save-failed");
    auto payload = json::parse(args[1]);
    ASSERT_TRUE(payload) << args[1];
    EXPECT_EQ(payload->text, c.text_read_back);
  }
  // payloads that are no string come through unchanged
  EXPECT_EQ(script_arguments(emit_script("audio-level", "0.25"), "_emit")[1], "0.25");
  EXPECT_EQ(script_arguments(emit_script("toggle-recording", "null"), "_emit")[1], "null");
}

}  // namespace
}  // namespace voxtrell::shell
