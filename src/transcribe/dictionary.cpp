/*
 * Keeps the user's term list in a JSON file in the data folder and turns it into the recogniser's
 * initial prompt. Loading and saving share one mutex around the file. Saving first checks the
 * length of every word, then sets aside an existing file that no longer parses, then writes the
 * new text atomically. The prompt builder uses only the words prompt_terms lets through, joins
 * them with ", " and places them inside a fixed German or English sentence.
 */
#include "transcribe/dictionary.hpp"

#include <mutex>

#include "common/files.hpp"
#include "common/log.hpp"
#include "settings/data_dir.hpp"

namespace voxtrell {
namespace {

constexpr std::string_view kDictionaryFile = "dictionary.json";

// One lock around each read and each save (backup of an unreadable file, then the write), as
// for the history: two saves at once never move each other's file aside.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx):
// "Müller" is 7 bytes but 6 code points. Invalid UTF-8 is counted the same way and is not
// rejected.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Serialises as {"words": [...]} in stored order; pretty changes only the layout.
std::string write(const Dictionary& d, bool pretty) {
  json::Writer w(pretty);
  w.begin_object().key("words").begin_array();
  for (const auto& word : d.words) w.value(word);
  w.end_array().end_object();
  return w.take();
}

}  // namespace

std::filesystem::path dictionary_path() { return data_file_path(kDictionaryFile); }

std::string dictionary_to_json(const Dictionary& d) { return write(d, false); }
std::string dictionary_to_pretty_json(const Dictionary& d) { return write(d, true); }

// Each step hands back the first error unchanged: a value that is not an object, a missing "words"
// key, or a value that is not a list of strings.
Result<Dictionary> read_dictionary(const json::Value& v) {
  auto obj = json::ObjectReader::open(v, "struct Dictionary");
  if (!obj) return std::move(obj).take_error();
  auto words = obj->required("words");
  if (!words) return std::move(words).take_error();
  auto list = json::read_string_list(**words);
  if (!list) return std::move(list).take_error();
  return Dictionary{std::move(*list)};
}

Result<Dictionary> parse_dictionary(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::move(v).take_error();
  return read_dictionary(*v);
}

Dictionary load_dictionary() {
  std::lock_guard lock(file_mutex());
  auto text = files::read_stored_text(dictionary_path(), log::kTranscribe, "ein leeres Wörterbuch");
  // A missing or unreadable file gives the empty dictionary; so does text that fails to parse,
  // just below.
  if (!text) return {};
  auto d = parse_dictionary(*text);
  return d ? std::move(*d) : Dictionary{};
}

Status save_dictionary_file(const Dictionary& dictionary) {
  for (const auto& word : dictionary.words) {
    if (const auto n = code_points(word); n > kMaxSavedWordChars)
      return make_error("Begriff mit " + std::to_string(n) + " Zeichen ist zu lang für das Wörterbuch (höchstens " +
                        std::to_string(kMaxSavedWordChars) + " Zeichen)");
  }
  // The length check above runs before the lock and before any file is touched, so a refused save
  // leaves the stored file as it was.
  const auto [path, folder_error] = data_file(kDictionaryFile);
  std::lock_guard lock(file_mutex());
  // Under the lock, an existing file that fails parse_dictionary is kept aside before it is
  // overwritten; if that step fails, nothing is written.
  if (auto kept = files::keep_unreadable(path, [](std::string_view t) { return parse_dictionary(t).ok(); }); !kept)
    return kept;
  return files::write_atomic(path, dictionary_to_pretty_json(dictionary), folder_error);
}

std::vector<std::string_view> prompt_terms(const std::vector<std::string>& words) {
  std::vector<std::string_view> terms;
  std::size_t bytes = 0;
  for (const auto& word : words) {
    // A word of at most 100 bytes has at most 100 code points, so code_points is counted only for
    // longer words. A word over the limit is skipped whole, never cut.
    if (word.size() > kMaxPromptWordChars && code_points(word) > kMaxPromptWordChars) continue;
    // the recogniser takes its prompt as a NUL-terminated text
    if (word.find('\0') != std::string::npos) continue;
    // The length the joined list would have with this word, counting the ", " before every word
    // but the first: "ab" gives 2, then "cde" gives 2 + 2 + 3 = 7.
    const std::size_t with = bytes + (terms.empty() ? 0 : 2) + word.size();
    // The first word that does not fit ends the list, even if a later, shorter word would still
    // fit.
    if (with > kMaxPromptTermBytes) break;
    terms.push_back(word);
    bytes = with;
  }
  return terms;
}

std::string build_initial_prompt(const std::vector<std::string>& words, std::string_view language) {
  // Only "de" selects German; every other language code gets the English sentences.
  const bool german = language == "de";
  const auto terms = prompt_terms(words);
  if (terms.empty())
    return german ? "Hallo, dies ist eine Sprachaufnahme auf Deutsch." : "Hello, this is a voice recording in English.";
  std::string joined;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) joined += ", ";
    joined += terms[i];
  }
  return german ? "Folgende Begriffe können vorkommen: " + joined + ". Dies ist eine Sprachaufnahme auf Deutsch."
                : "The following terms may appear: " + joined + ". This is a voice recording in English.";
}

}  // namespace voxtrell
