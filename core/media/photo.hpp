#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlivo {

/// What a HEIF photo is turned into: JPEG, or PNG when it has transparency (stickers).
enum class PhotoFormat { jpeg, png };

enum class PhotoError { undecodable, unencodable };

/// Reads the container of the HEIF file whose contents are `file` (not its pixels) and tells
/// what it becomes: nothing when it is not a HEIF image this machine can decode.
std::optional<PhotoFormat> photo_conversion_target(std::string_view file);

/// Decodes the HEIF image in `file` and encodes it as `format` at its full size, turned upright
/// as its rotation and mirroring ask, with its colour profile and its Exif data (capture date
/// and the rest, orientation reset to upright) carried over where the format has room for them.
std::expected<std::string, PhotoError> convert_photo(std::string_view file, PhotoFormat format);

}  // namespace parlivo
