/*
 * Maps a request path to an embedded asset and decompresses it with Brotli. find_asset is a linear
 * search for an exact path match, and decode_asset sizes its buffer from the asset's recorded
 * uncompressed size.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace voxtrell::shell {

std::string asset_path_of(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") return "/index.html";
  // A path without a leading slash gets one, so "app.js" and "/app.js" find the same asset.
  if (!request_path.starts_with('/')) return "/" + std::string(request_path);
  return std::string(request_path);
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const auto& a : assets)
    if (path == a.path) return &a;
  return nullptr;
}

Result<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  std::size_t n = out.size();
  const auto rc = BrotliDecoderDecompress(asset.size, asset.data, &n, reinterpret_cast<std::uint8_t*>(out.data()));
  // The output has to fill exactly raw_size bytes; a decoder error or a shorter result reports the
  // asset as damaged.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != asset.raw_size)
    return make_error("das eingebaute Seitenelement " + std::string(asset.path) + " ist beschädigt");
  return out;
}

}  // namespace voxtrell::shell
