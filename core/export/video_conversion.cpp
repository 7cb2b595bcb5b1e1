#include "core/export/video_conversion.hpp"

#include "core/export/conversion_queue.hpp"
#include "core/media/video.hpp"

namespace parlivo {

std::expected<ConvertedMedia, std::error_code> convert_collected_video(
    const MediaFile& file, const MessagesFolder& sources, int scratch_folder,
    const std::function<bool()>& interrupted) {
  auto source = open_collected_file(file, sources);
  if (!source) return std::unexpected(source.error());
  auto remuxed = remux_to_mp4(source->get(), file.size, scratch_folder, interrupted);
  if (remuxed) return ConvertedMedia(std::move(remuxed->fd), remuxed->size);
  if (remuxed.error() == RemuxError::interrupted) {
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  // Still the file collected, read a buffer at a time like any other copy.
  return ConvertedMedia(std::move(*source), file.size);
}

}  // namespace parlivo
