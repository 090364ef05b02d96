#pragma once
// UTF-8 checks, lossy decoding and Unicode white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace voxtrell::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_lossy(std::string_view bytes);
// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Removes Unicode white space from both ends (input must be valid UTF-8).
std::string_view trim(std::string_view text);
// Maximal runs of characters that are not Unicode white space.
std::size_t count_words(std::string_view text);
void append_code_point(std::string& out, char32_t cp);

}  // namespace voxtrell::utf8
