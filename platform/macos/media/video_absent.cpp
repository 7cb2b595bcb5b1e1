// A build without a movie remuxer: movies are planned as copies, never as conversions.
#include "core/media/video.hpp"

namespace parlivo::media {

bool can_remux_to_mp4(int, std::uint64_t) {
  return false;
}

std::expected<RemuxedVideo, RemuxError> remux_to_mp4(int, std::uint64_t, int,
                                                     const std::function<bool()>&) {
  return std::unexpected(RemuxError::unsupported);
}

}  // namespace parlivo::media
