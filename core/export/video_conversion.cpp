/*
 * Remuxes an opened movie to MP4 and reduces the remuxer's errors to two: cancelled, or conversion
 * failed.
 */
#include "core/export/video_conversion.hpp"

#include "core/export/conversion_queue.hpp"
#include "core/media/video.hpp"

namespace parlivo::exports {

std::expected<ConvertedMedia, std::error_code> convert_opened_video(
    const FileDescriptor& source, std::uint64_t size, int scratch_folder,
    const std::function<bool()>& interrupted) {
  auto remuxed = media::remux_to_mp4(source.get(), size, scratch_folder, interrupted);
  // The descriptor moves into the result; `source` is only borrowed and stays the caller's.
  if (remuxed) return ConvertedMedia(std::move(remuxed->fd), remuxed->size);
  // Must be told apart: a cancellation stops the archive, whereas a failed conversion leaves an
  // empty entry and the pass goes on.
  if (remuxed.error() == media::RemuxError::interrupted) {
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  // Archived as it is, under its own name.
  return std::unexpected(conversion_failed());
}

}  // namespace parlivo::exports
