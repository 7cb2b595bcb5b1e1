#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlivo::media {

/// What a HEIF photo is turned into: JPEG, or PNG when it has transparency (stickers).
enum class PhotoFormat { jpeg, png };

enum class PhotoError { undecodable, unencodable };

/// What the container of a HEIF photo tells before any pixel is decoded.
struct PhotoPlan {
  PhotoFormat format = PhotoFormat::jpeg;
  std::uint64_t pixels = 0;  ///< of the primary image, width × height
};

/// More pixels than any camera takes (the largest sensors give about 150 million).
inline constexpr std::uint64_t max_photo_pixels = 200'000'000;
/// A camera's HEIC holds a few pixels per byte; a grid whose tiles all name one coded tile holds
/// tens of thousands.
inline constexpr std::uint64_t max_photo_pixels_per_byte = 1000;
/// What converting a photo takes per pixel at its peak: the decoder's YUV picture (1.5 bytes),
/// the interleaved RGB or RGBA it becomes (3 or 4) and the encoded output make 6 to 7 for one
/// conversion alone (88 MB for 12 megapixels, 300 MB for 50); the memory the allocator keeps
/// when one runs on each core makes 8.
inline constexpr std::uint64_t decoded_bytes_per_pixel = 8;

/// Whether a photo of `width` × `height` pixels stored in `file_size` bytes is one a camera
/// could have taken: within max_photo_pixels, and within max_photo_pixels_per_byte of its
/// file. Any other is never decoded (a few kilobytes can hold a grid that decodes to
/// gigabytes), only copied as it is.
constexpr bool is_camera_photo_size(std::uint64_t width, std::uint64_t height,
                                    std::uint64_t file_size) {
  if (width == 0 || height == 0 || width > max_photo_pixels || height > max_photo_pixels) {
    return false;
  }
  const std::uint64_t pixels = width * height;
  return pixels <= max_photo_pixels && pixels / max_photo_pixels_per_byte < file_size;
}

/// Reads the container of the HEIF file whose contents are `file` (not its pixels) and tells
/// what it becomes: nothing when it is not a HEIF image this machine can decode, or not of a
/// size a camera takes (is_camera_photo_size).
std::optional<PhotoPlan> photo_conversion_target(std::string_view file);

/// Decodes the HEIF image in `file` and encodes it as `format` at its full size, turned upright
/// as its rotation and mirroring ask, with its colour profile and its Exif data (capture date
/// and the rest, orientation reset to upright) carried over where the format has room for them.
/// A photo not of a size a camera takes is undecodable, its pixels left alone.
std::expected<std::string, PhotoError> convert_photo(std::string_view file, PhotoFormat format);

}  // namespace parlivo::media
