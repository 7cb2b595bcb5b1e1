#include "core/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace parlivo::assets {

namespace {

constexpr std::string_view kIndexPath = "/index.html";

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kContentTypes{{
    {".html", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
}};

/// The table is produced by our own build: bytes that do not decode to the recorded size are a
/// broken build, not a request error, so the process stops rather than serve a truncated page.
[[noreturn]] void corrupt_asset(std::string_view path) {
  std::fprintf(stderr, "parlivo: embedded asset %.*s is corrupt\n", static_cast<int>(path.size()),
               path.data());
  std::abort();
}

std::string decompress(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  std::size_t decoded_size = bytes.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded_size,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
    corrupt_asset(asset.path);
  }
  return bytes;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const std::size_t last_slash = path.rfind('/');
  const std::string_view name =
      last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kContentTypes) {
      if (known == extension) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<Resource> fetch_resource(std::span<const EmbeddedAsset> table,
                                       std::string_view path) {
  if (path == "/") path = kIndexPath;
  const auto found = std::ranges::find(table, path, &EmbeddedAsset::path);
  if (found == table.end()) return std::nullopt;
  return Resource{decompress(*found), std::string(content_type_for(path))};
}

}  // namespace parlivo::assets
