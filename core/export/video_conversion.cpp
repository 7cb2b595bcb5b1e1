#include "core/export/video_conversion.hpp"

#include "core/media/video.hpp"

namespace parlivo {

std::expected<ConvertedMedia, std::error_code> convert_opened_video(
    FileDescriptor source, std::uint64_t size, int scratch_folder,
    const std::function<bool()>& interrupted) {
  auto remuxed = remux_to_mp4(source.get(), size, scratch_folder, interrupted);
  if (remuxed) return ConvertedMedia(std::move(remuxed->fd), remuxed->size);
  if (remuxed.error() == RemuxError::interrupted) {
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  // Still the file collected, read a buffer at a time like any other copy.
  return ConvertedMedia(std::move(source), size);
}

}  // namespace parlivo
