#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlivo::media {

/// What an attachment becomes in an export that converts media for other devices.
enum class MediaConversion : std::uint8_t {
  none,           ///< copied as it is
  photo_to_jpeg,  ///< a HEIF photo
  photo_to_png,   ///< a HEIF image with transparency (a sticker)
  voice_to_opus,  ///< Opus packets in CAF, moved into Ogg
  voice_to_m4a,   ///< AAC packets in CAF, moved into MPEG-4 audio
  video_to_mp4,   ///< a QuickTime movie's streams, moved into MPEG-4 (see video.hpp)
};

/// Larger files are copied as they are: a conversion holds its whole source in memory. Movies
/// are the exception: they are read and written a buffer at a time, whatever their size.
inline constexpr std::uint64_t max_converted_source_size = 256ull << 20;

/// What an attachment becomes, and the memory its conversion takes beyond the source's own
/// bytes: a photo's decoded pixels, a voice message's new copy.
struct MediaPlan {
  // From a conversion alone, for one whose memory is its source's.
  constexpr MediaPlan(MediaConversion conversion = MediaConversion::none,
                      std::uint64_t working_memory = 0)
      : conversion(conversion), working_memory(working_memory) {}

  MediaConversion conversion;
  std::uint64_t working_memory;
};

/// Judges, from its name's extension and then its contents, what the attachment named `name`
/// becomes. `source` is the open file, `size` bytes long; it is read from its start with pread,
/// so its offset is left as it is. Only the container is parsed: a file that turns out
/// undecodable later still fails in convert_media.
MediaPlan plan_media_conversion(int source, std::string_view name, std::uint64_t size);

/// The same for a file that is read only whole, through `read_contents` (a file stored
/// encrypted, decrypted into memory): called only for a photo or a voice message of at most
/// max_converted_source_size bytes, it gives the file's contents, or nothing when they cannot be
/// read. A movie is remuxed from a file: here it is copied as it is.
MediaPlan plan_media_conversion(const std::function<std::optional<std::string>()>& read_contents,
                                std::string_view name, std::uint64_t size);

/// `name` with its extension replaced by the converted format's ("IMG_0001.HEIC" becomes
/// "IMG_0001.jpg"); unchanged for `none`.
std::string converted_file_name(std::string_view name, MediaConversion conversion);

enum class ConversionError { undecodable, unencodable };

/// The converted contents of an attachment whose whole contents are `source`. A movie is never
/// held whole: remux_to_mp4 converts it, and here it is undecodable.
std::expected<std::string, ConversionError> convert_media(std::string_view source,
                                                          MediaConversion conversion);

/// Whether an attachment is a link preview's payload, Messages' own data about a link the
/// message carries: judged by the stored path or the name, whichever ends in
/// ".pluginPayloadAttachment", or by its recorded type `uti`, the one the system derives from
/// that extension (so a payload stored under another name is known too).
bool is_link_preview_payload(std::string_view stored_path, std::string_view name,
                             std::string_view uti);

}  // namespace parlivo::media
