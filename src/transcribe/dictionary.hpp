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
Status save_dictionary_file(const Dictionary& dictionary);
std::string build_initial_prompt(const std::vector<std::string>& words, std::string_view language);

std::string dictionary_to_json(const Dictionary& d);
std::string dictionary_to_pretty_json(const Dictionary& d);
Result<Dictionary> read_dictionary(const json::Value& v);
Result<Dictionary> parse_dictionary(std::string_view text);

}  // namespace voxtrell
