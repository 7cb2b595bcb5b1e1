#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlivo::assets {

/// One file of the page as carried in the executable: its URL path ("/index.html"), its bytes
/// compressed with Brotli, and its size once decompressed.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;
};

/// A file ready to serve: its decompressed bytes and the content type of its extension.
struct Resource {
  std::string bytes;
  std::string mime_type;

  friend bool operator==(const Resource&, const Resource&) = default;
};

/// The page built into this executable (generated at build time from the page's output folder).
std::span<const EmbeddedAsset> page_assets();

/// The content type served for a path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

/// Looks `path` up in `table` and returns it decompressed; "/" is served as "/index.html".
/// Any other path that is not in the table gives nothing.
std::optional<Resource> fetch_resource(std::span<const EmbeddedAsset> table, std::string_view path);

/// fetch_resource over the page built into this executable.
std::optional<Resource> fetch_resource(std::string_view path);

}  // namespace parlivo::assets
