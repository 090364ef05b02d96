/*
 * Decodes UTF-8 one sequence at a time through decode_at, which gives either the sequence's length
 * and code point or the number of bytes in the maximal invalid subpart. is_valid stops at the
 * first failure, to_valid_lossy copies valid sequences and writes one U+FFFD per invalid subpart,
 * and trim and count_words test decoded code points with is_white_space.
 */
#include "common/utf8.hpp"

namespace voxtrell::utf8 {
namespace {

// Length of the valid sequence starting at i, or 0 with `bad` set to the number of bytes
// that form the maximal invalid subpart.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A lead byte that starts no sequence is a one-byte invalid subpart.
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // These bounds apply to the second byte only: E0 needs A0 or more and F0 needs 90 or more to
  // refuse overlong forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay at or
  // below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // bad grows with each accepted byte, so E2 82 41 fails at 41 with bad 2: E2 82 become one
    // replacement and 41 is decoded next.
    bad = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode_at(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C0|3 = C3 and 80|29 = A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode_at(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // forward: skip leading white space
  while (begin < end) {
    char32_t cp;
    std::size_t bad;
    const auto n = decode_at(s, begin, cp, bad);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // backward: find the start of the last code point and test it
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t bad;
    const auto n = decode_at(s, start, cp, bad);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    std::size_t bad;
    auto n = decode_at(s, i, cp, bad);
    // An invalid subpart counts as one character that is not white space, so it starts or
    // continues a word.
    if (n == 0) {
      n = bad;
      cp = 0xFFFD;
    }
    const bool space = is_white_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += n;
  }
  return words;
}

}  // namespace voxtrell::utf8
