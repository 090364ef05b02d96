#pragma once
// The Content-Security-Policy our pages are served with: scripts, frames and connections from our
// own scheme only, the web font of the main page from its public service, and a document's own
// inline scripts and styles by their hashes.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrell::shell {

// The inline blocks of an HTML document: the text between <script> (without src) and </script>,
// and between <style> and </style>, exactly as the browser hashes it.
struct InlineBlocks {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
};
InlineBlocks inline_blocks(std::string_view html);

// The policy for a document; `sha256_base64` hashes one block (base64 of its SHA-256 digest).
// Pass an empty html for a response that is no document.
std::string content_security_policy(std::string_view html,
                                    const std::function<std::string(std::string_view)>& sha256_base64);

}  // namespace voxtrell::shell
