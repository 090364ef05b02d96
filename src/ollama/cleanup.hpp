#pragma once
// Clean-up of a transcription by a language model on the local Ollama server, with the repair
// of the model's answer (preambles, enclosing quotes, refusals).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ollama/ollama_client.hpp"

namespace voxtrell::ollama {

inline constexpr std::string_view CLEANUP_PROMPT_EN =
    "You are a text cleanup tool. Your task: Clean up English dictated text. Rules: Remove filler words (um, uh, "
    "like, you know, basically). Fix grammar and punctuation. Keep content, meaning and tone exactly the same. "
    "Output ONLY the cleaned text, nothing else.";
inline constexpr std::string_view FORMAL_PROMPT_EN =
    "You are a text transformation tool. Your task: Transform English dictated text into clean, formal business "
    "English. Rules: Remove filler words. Fix grammar and punctuation. Replace any rude, informal or emotional words "
    "with polite formal alternatives. Keep the factual meaning. Output ONLY the transformed text, nothing else.";
inline constexpr std::string_view CLEANUP_PROMPT_DE =
    "You are a text cleanup tool. Your task: Clean up German dictated text. Rules: Remove filler words (ähm, also, "
    "quasi, halt, sozusagen, irgendwie). Fix grammar and punctuation. Keep content, meaning and tone exactly the "
    "same. Output ONLY the cleaned text, nothing else.";
inline constexpr std::string_view FORMAL_PROMPT_DE =
    "You are a text transformation tool. Your task: Transform German dictated text into clean, formal business "
    "German. Rules: Remove filler words. Fix grammar and punctuation. Replace any rude, informal or emotional words "
    "with polite formal alternatives. Keep the factual meaning. Output ONLY the transformed text, nothing else.";

inline constexpr std::string_view ANSWER_PREFIXES[] = {
    "Hier ist der bereinigte Text:", "Hier ist der korrigierte Text:", "Bereinigter Text:",
    "Here is the cleaned text:",     "Cleaned text:",
};
inline constexpr std::string_view REFUSAL_MARKERS[] = {
    "kann nicht", "cannot", "I'm sorry", "Es tut mir leid", "nicht dabei helfen",
};

// German prompts only for exactly "de".
std::string_view cleanup_system_prompt(std::string_view language, bool tone_filter);
std::string cleanup_user_message(std::string_view text, bool tone_filter);
// The chat request, keys in ascending byte order.
std::string chat_request_body(std::string_view system_prompt, std::string_view user_message, std::string_view model);
// The answer of a /api/chat reply: the message's content, else `response`, else empty.
Result<std::string> parse_chat_answer(std::string_view body);

// Byte range [begin, end) of the first case-ignoring occurrence of an ASCII marker.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<Match> find_ignoring_case(std::string_view text, std::string_view marker);
// Steps 8 to 10 of the repair: trim, cut preambles, drop enclosing quotes.
std::string repair_answer(std::string_view answer);
bool is_refusal(std::string_view answer);

// The longest chat reply read for an input of that many bytes. A cleaned dictation is about as
// long as the dictation; the room covers a formal rewrite, JSON escapes (up to six bytes for one)
// and the reply's other fields, a model's reasoning among them.
constexpr std::size_t cleanup_reply_limit(std::size_t input_bytes) { return (64 << 10) + 8 * input_bytes; }

inline constexpr std::string_view kEmptyAnswerError = "Ollama hat eine leere Antwort geliefert";
inline constexpr std::string_view kEmptyRepairedAnswerError =
    "Ollama-Antwort ist ohne Vorspann und Anführungszeichen leer";

// An answer that is empty, or becomes empty when repaired, fails the clean-up: the dictation keeps
// its raw text. So does a reply longer than cleanup_reply_limit.
Result<std::string> clean_up_text(std::string_view base_url, std::string_view text, std::string_view ollama_model,
                                  std::string_view language, bool tone_filter,
                                  std::chrono::milliseconds limit = kCleanupLimit);

// The clean-up's error is an answer it turned down (empty, or far too long), not a server, a
// model or a connection that failed: the server works, and nothing needs the user's attention.
bool is_refused_answer(std::string_view error);

}  // namespace voxtrell::ollama
