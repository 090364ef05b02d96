/*
 * Builds the Content-Security-Policy text for a served page. inline_blocks scans the HTML with
 * collect, which finds each element by a case-blind search. content_security_policy then turns
 * every inline block into a 'sha256-...' source, after parsed_newlines has normalised its line
 * ends so the hash matches the browser's.
 */
#include "shell/page_policy.hpp"

#include <cctype>

#include "shell/url_rules.hpp"

namespace voxtrell::shell {
namespace {

// Casting through unsigned char keeps bytes above 127 from reaching tolower as negative values.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// position of `needle` (lower case) in `s` from `from`, letters in any case
std::size_t find_nocase(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.size() > s.size()) return std::string_view::npos;
  // The needle must already be lower case, because only the haystack side is folded; the loop
  // bound keeps i + k inside s.
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(s[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The bodies of every <tag ...>...</tag>; `skip` tells from the tag's attributes to leave one out.
template <class Skip>
void collect(std::string_view html, std::string_view tag, Skip skip, std::vector<std::string_view>& out) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::size_t pos = 0;
  while ((pos = find_nocase(html, open, pos)) != std::string_view::npos) {
    const std::size_t after = pos + open.size();
    // "<scripts" or "<style-x" is another element
    if (after >= html.size() || !(std::isspace(static_cast<unsigned char>(html[after])) || html[after] == '>')) {
      pos = after;
      continue;
    }
    const std::size_t gt = html.find('>', after);
    // A tag with no '>' or no closing tag ends the whole scan, so no block after it is collected.
    if (gt == std::string_view::npos) return;
    const std::size_t end = find_nocase(html, close, gt + 1);
    if (end == std::string_view::npos) return;
    // For "<script>x</script>", after is 7, gt is 7 and end is 9, so the body is "x" and the
    // search resumes at 17.
    if (!skip(html.substr(after, gt - after))) out.push_back(html.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
}

// the text as the browser's parser hands it on: every CR LF and lone CR become LF
std::string parsed_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR is dropped when an LF follows it and becomes an LF otherwise, so "a\r\nb\rc" gives
    // "a\nb\nc".
    if (text[i] != '\r') out += text[i];
    else if (i + 1 >= text.size() || text[i + 1] != '\n') out += '\n';
  }
  return out;
}

std::string sources(std::string_view base, const std::vector<std::string_view>& blocks,
                    const std::function<std::string(std::string_view)>& sha256_base64) {
  std::string s(base);
  // Each block adds one quoted hash source after base, in document order.
  for (std::string_view b : blocks) s += " 'sha256-" + sha256_base64(parsed_newlines(b)) + "'";
  return s;
}

}  // namespace

InlineBlocks inline_blocks(std::string_view html) {
  InlineBlocks b;
  collect(
      html, "script", [](std::string_view attrs) { return find_nocase(attrs, "src", 0) != std::string_view::npos; },
      b.scripts);
  collect(html, "style", [](std::string_view) { return false; }, b.styles);
  return b;
}

std::string content_security_policy(std::string_view html,
                                    const std::function<std::string(std::string_view)>& sha256_base64) {
  const InlineBlocks b = inline_blocks(html);
  const std::string own = std::string(kScheme) + ":";
  std::string p = "default-src 'none'";
  // With no inline blocks, as for an empty html, script-src is just the own scheme "voxtrell:".
  p += "; script-src " + sources(own, b.scripts, sha256_base64);
  p += "; style-src " + sources(own + " https://fonts.googleapis.com", b.styles, sha256_base64);
  p += "; font-src " + own + " https://fonts.gstatic.com";
  p += "; img-src " + own + " data:";
  p += "; connect-src " + own;
  p += "; frame-src " + own;
  p += "; base-uri 'none'; form-action 'none'";
  return p;
}

}  // namespace voxtrell::shell
