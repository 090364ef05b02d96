#pragma once
// Lookup and decoding of the built-in page assets.
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell_config.hpp"

namespace voxtrell::shell {

// The asset path a request names: an empty path or "/" is the main document.
std::string asset_path_of(std::string_view request_path);
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);
// The file's bytes, decompressed.
Result<std::string> decode_asset(const EmbeddedAsset& asset);

}  // namespace voxtrell::shell
