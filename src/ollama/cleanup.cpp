/*
 * Cleans up a transcription through one non-streaming /api/chat call to the Ollama server and
 * repairs what comes back. clean_up_text picks the system prompt and user message, builds the JSON
 * body, sends it with a reply limit that grows with the input, and extracts the answer from either
 * reply form. It then trims the answer, cuts known preambles and enclosing quotes, and checks it
 * for refusal markers. Marker search decodes the text into per-code-point lower-case units, each
 * mapped back to its byte range, so a match can be cut out of the original UTF-8.
 */
#include "ollama/cleanup.hpp"

#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace voxtrell::ollama {
namespace {

// One code point at i of valid UTF-8 (a stray byte counts as one unit of its own).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length: below 0x80 one byte, 0xC0 to 0xDF two, 0xE0 to 0xEF
  // three, 0xF0 and up four; a continuation byte (0x80 to 0xBF) counts as one unit.
  len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is read as its lead byte alone, so the caller's loop
  // still advances and never reads past the end.
  if (i + len > s.size()) len = 1;
  if (len == 1) return b;
  // Keeps only the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t cp = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The ASCII part of a code point's full lower-case form, one unit per character of that form;
// 0 stands for a character outside ASCII, which no marker holds. Beyond A-Z only two code
// points lower-case into ASCII: KELVIN SIGN to "k" and CAPITAL I WITH DOT ABOVE to "i" plus a
// combining dot.
void ascii_lower_form(char32_t cp, std::vector<char>& out) {
  if (cp >= 'A' && cp <= 'Z') out.push_back(static_cast<char>(cp - 'A' + 'a'));
  else if (cp < 0x80) out.push_back(static_cast<char>(cp));
  else if (cp == 0x212A) out.push_back('k');
  else if (cp == 0x0130) out.insert(out.end(), {'i', 0});
  else out.push_back(0);
}

// Counts every byte that is not a continuation byte (10xxxxxx), which for valid UTF-8 is the
// number of code points; it is used only in the log line.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

}  // namespace

std::string_view cleanup_system_prompt(std::string_view language, bool tone_filter) {
  if (language == "de") return tone_filter ? FORMAL_PROMPT_DE : CLEANUP_PROMPT_DE;
  return tone_filter ? FORMAL_PROMPT_EN : CLEANUP_PROMPT_EN;
}

std::string cleanup_user_message(std::string_view text, bool tone_filter) {
  if (!tone_filter) return std::string(text);
  // With the tone filter the text gets an instruction prefix; without it the text is sent as
  // dictated.
  return "Transform to formal: " + std::string(text);
}

// A fixed temperature of 0.1 and top_p of 0.9 keep the model close to the input, and stream false
// makes the server answer with one JSON object.
std::string chat_request_body(std::string_view system_prompt, std::string_view user_message, std::string_view model) {
  json::Writer w;
  w.begin_object();
  w.key("messages").begin_array();
  w.begin_object().key("content").value(system_prompt).key("role").value("system").end_object();
  w.begin_object().key("content").value(user_message).key("role").value("user").end_object();
  w.end_array();
  w.key("model").value(model);
  // Written as raw text so the numbers appear exactly as given, not as the writer would format a
  // double.
  w.key("options").begin_object().key("temperature").raw("0.1").key("top_p").raw("0.9").end_object();
  w.key("stream").value(false);
  w.end_object();
  return w.take();
}

Result<std::string> parse_chat_answer(std::string_view body) {
  auto fail = [](const std::string& why) { return make_error("error decoding response body: " + why); };
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  auto obj = json::ObjectReader::open(*v, "struct GenerateResponse");
  if (!obj) return fail(obj.error());
  auto response_v = obj->optional("response");
  if (!response_v) return fail(response_v.error());
  std::optional<std::string> response;
  if (*response_v) {
    auto r = json::read_optional_string(**response_v);
    if (!r) return fail(r.error());
    response = std::move(*r);
  }
  auto message_v = obj->optional("message");
  if (!message_v) return fail(message_v.error());
  // A non-null message wins over `response`: its `content` must then be a string, or the whole
  // answer fails.
  if (*message_v && !(*message_v)->is_null()) {
    auto msg = json::ObjectReader::open(**message_v, "struct ChatMessage");
    if (!msg) return fail(msg.error());
    auto content_v = msg->required("content");
    if (!content_v) return fail(content_v.error());
    auto content = json::read_string(**content_v);
    if (!content) return fail(content.error());
    return std::move(*content);
  }
  // No message: the `response` field, or an empty answer when that is absent or null.
  return response.value_or("");
}

std::optional<Match> find_ignoring_case(std::string_view text, std::string_view marker) {
  // An empty marker matches at the very start with an empty range.
  if (marker.empty()) return Match{0, 0};
  std::string lowered;
  // Only A-Z in the marker are lowered; the markers are ASCII, matched against units that are
  // already lower-case.
  for (char c : marker) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // units of the lower-cased text, each with the byte range of the code point it came from
  struct Unit {
    char c;
    std::size_t begin, end;
  };
  std::vector<Unit> units;
  std::vector<char> form;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    form.clear();
    ascii_lower_form(decode(text, i, len), form);
    // One code point can give two units (CAPITAL I WITH DOT ABOVE), both carrying its byte range,
    // so the match's end always falls on a code point boundary.
    for (char c : form) units.push_back({c, i, i + len});
  }
  for (std::size_t s = 0; s + lowered.size() <= units.size(); ++s) {
    std::size_t k = 0;
    while (k < lowered.size() && units[s + k].c != 0 && units[s + k].c == lowered[k]) ++k;
    if (k == lowered.size()) return Match{units[s].begin, units[s + k - 1].end};
  }
  return std::nullopt;
}

std::string repair_answer(std::string_view answer) {
  std::string a = trimmed(answer);
  // Each prefix found anywhere in the answer cuts everything up to and including it; later
  // prefixes are then looked for in what remains.
  for (auto prefix : ANSWER_PREFIXES)
    if (auto m = find_ignoring_case(a, prefix)) a = trimmed(std::string_view(a).substr(m->end));
  static constexpr std::string_view kLowQuote = "\xE2\x80\x9E";  // U+201E
  if (!a.empty() && a.back() == '"') {
    if (a.size() == 1) return {};
    // Quotes are dropped only when the answer ends with '"' and begins with '"' or U+201E; e.g.
    // „Hallo" (9 bytes) keeps substr(3, 5), i.e. Hallo.
    const std::size_t first = a.front() == '"' ? 1 : a.starts_with(kLowQuote) ? kLowQuote.size() : 0;
    if (first > 0) a = trimmed(std::string_view(a).substr(first, a.size() - first - 1));
  }
  return a;
}

bool is_refusal(std::string_view answer) {
  for (auto marker : REFUSAL_MARKERS)
    if (find_ignoring_case(answer, marker)) return true;
  return false;
}

bool is_refused_answer(std::string_view error) {
  return error == kEmptyAnswerError || error == kEmptyRepairedAnswerError || is_reply_too_long(error);
}

Result<std::string> clean_up_text(std::string_view base_url, std::string_view text, std::string_view ollama_model,
                                  std::string_view language, bool tone_filter, std::chrono::milliseconds limit) {
  // Blank input returns unchanged without any request.
  if (utf8::trim(text).empty()) return std::string(text);
  const auto system_prompt = cleanup_system_prompt(language, tone_filter);
  const auto user_message = cleanup_user_message(text, tone_filter);
  auto logger = log::get(log::kOllama);
  logger->info("Sende Text an Ollama ({}) zur Bereinigung (tone_filter={})...", ollama_model,
               tone_filter ? "true" : "false");

  auto client = make_client(limit);
  if (!client) return std::move(client).take_error();
  // The reply limit grows with the input: 1000 bytes of text allow 65536 + 8000 = 73536 bytes of
  // reply.
  auto reply = send_request(
      *client, {http::Method::Post, endpoint(base_url, "/api/chat"), chat_request_body(system_prompt, user_message, ollama_model)},
      cleanup_reply_limit(text.size()));
  if (!reply) return std::move(reply).take_error();
  if (!reply->head.success()) return make_error("Ollama-Fehler: " + reply->text());

  auto answer = parse_chat_answer(reply->body);
  if (!answer) return std::move(answer).take_error();
  std::string repaired = repair_answer(*answer);
  // The two empty cases have distinct errors so is_refused_answer can tell them from server
  // faults; an answer that was only a preamble or quotes gets the second one.
  if (repaired.empty()) {
    if (utf8::trim(*answer).empty()) return make_error(std::string(kEmptyAnswerError));
    return make_error(std::string(kEmptyRepairedAnswerError));
  }
  // A refusal is not an error: the raw dictation comes back as a success.
  if (is_refusal(repaired)) {
    logger->warn("Ollama hat die Bearbeitung verweigert, verwende Rohtext");
    return std::string(text);
  }
  logger->info("Textbereinigung abgeschlossen: {} -> {} Zeichen", code_point_count(text), code_point_count(repaired));
  return repaired;
}

}  // namespace voxtrell::ollama
