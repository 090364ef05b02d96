#pragma once
// The user's dictionary of special terms and the recogniser's initial prompt.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace voxtrell {

struct Dictionary {
  std::vector<std::string> words;
};

std::filesystem::path dictionary_path();
// Never fails: a missing or unreadable file gives the empty dictionary.
Dictionary load_dictionary();
// Refuses a dictionary holding a word of more than kMaxSavedWordChars characters.
Status save_dictionary_file(const Dictionary& dictionary);

// whisper.cpp splits its prompt with std::regex, which recurses once per byte of a run of
// letters (a word of 32 KiB overflows the stack) and copies the rest of the text after every
// piece, then matches each piece quadratically against its vocabulary; of the result it keeps
// only the last 223 tokens (half its text context). So the prompt carries only words of at most
// kMaxPromptWordChars characters, in stored order, as long as the joined list stays within
// kMaxPromptTermBytes bytes: about 150 to 250 of whisper's byte-level tokens, all of which it
// reads, and never more than a millisecond of its tokenizer.
inline constexpr std::size_t kMaxPromptWordChars = 100;
inline constexpr std::size_t kMaxPromptTermBytes = 600;
// Far beyond any term; a longer word is a pasting accident that would bloat the file and the page.
inline constexpr std::size_t kMaxSavedWordChars = 4096;

// The words that go into the prompt: too long ones and those holding a NUL are skipped, the
// list ends with the first word that no longer fits.
std::vector<std::string_view> prompt_terms(const std::vector<std::string>& words);
std::string build_initial_prompt(const std::vector<std::string>& words, std::string_view language);

std::string dictionary_to_json(const Dictionary& d);
std::string dictionary_to_pretty_json(const Dictionary& d);
Result<Dictionary> read_dictionary(const json::Value& v);
Result<Dictionary> parse_dictionary(std::string_view text);

}  // namespace voxtrell
