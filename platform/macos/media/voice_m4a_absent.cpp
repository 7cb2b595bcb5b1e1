// A build without an MPEG-4 audio writer: AAC voice messages are planned as copies, never as
// conversions.
#include "core/media/voice_message.hpp"

namespace parlivo::media {

bool can_write_m4a() {
  return false;
}

std::expected<std::string, CafError> caf_aac_to_m4a(std::string_view) {
  return std::unexpected(CafError::unsupported_layout);
}

}  // namespace parlivo::media
