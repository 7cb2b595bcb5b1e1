#include "core/media/photo_metadata.hpp"

#include <algorithm>
#include <cstdint>

namespace parlivo::media {

namespace {

constexpr std::size_t max_segment_payload = 65533;  // a segment's length field counts itself
constexpr std::uint16_t orientation_tag = 0x0112;

std::uint32_t read_number(std::string_view bytes, std::size_t at, int width, bool little) {
  std::uint32_t value = 0;
  for (int n = 0; n < width; ++n) {
    const auto byte = static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(n)]);
    value |= static_cast<std::uint32_t>(byte) << (8 * (little ? n : width - 1 - n));
  }
  return value;
}

void append_segment(std::string& out, unsigned char marker, std::string_view payload) {
  const std::size_t length = payload.size() + 2;
  out += static_cast<char>(0xFF);
  out += static_cast<char>(marker);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += payload;
}

}  // namespace

std::string upright_exif(std::string_view heif_exif_item) {
  if (heif_exif_item.size() < 4) return {};
  const std::uint32_t offset = read_number(heif_exif_item, 0, 4, false);
  if (offset > heif_exif_item.size() - 4) return {};
  std::string tiff(heif_exif_item.substr(4 + offset));
  if (tiff.size() < 8) return {};
  const bool little = tiff.starts_with("II*");
  if (!little && !tiff.starts_with(std::string_view("MM\0*", 4))) return {};
  const std::uint32_t ifd = read_number(tiff, 4, 4, little);
  if (ifd > tiff.size() - 2) return tiff;
  const std::uint32_t entries = read_number(tiff, ifd, 2, little);
  for (std::uint32_t n = 0; n < entries; ++n) {
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(n);
    if (entry + 12 > tiff.size()) break;
    if (read_number(tiff, entry, 2, little) != orientation_tag) continue;
    // A SHORT held in the first two bytes of the entry's value field.
    tiff[entry + 8] = little ? '\1' : '\0';
    tiff[entry + 9] = little ? '\0' : '\1';
    break;
  }
  return tiff;
}

std::string with_jpeg_metadata(std::string_view jpeg, std::string_view tiff,
                               std::string_view icc_profile) {
  if (jpeg.size() < 4) return std::string(jpeg);
  // After the start-of-image marker, and after the JFIF segment when there is one.
  std::size_t insert_at = 2;
  if (static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0 &&
      jpeg.size() >= 6) {
    const std::size_t length =
        static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]);
    if (2 + 2 + length <= jpeg.size()) insert_at = 2 + 2 + length;
  }
  std::string out(jpeg.substr(0, insert_at));
  constexpr std::string_view exif_header("Exif\0\0", 6);
  if (!tiff.empty() && exif_header.size() + tiff.size() <= max_segment_payload) {
    append_segment(out, 0xE1, std::string(exif_header) + std::string(tiff));
  }
  constexpr std::string_view icc_header("ICC_PROFILE\0", 12);
  constexpr std::size_t icc_chunk = max_segment_payload - icc_header.size() - 2;
  const std::size_t chunks = (icc_profile.size() + icc_chunk - 1) / icc_chunk;
  if (chunks > 0 && chunks <= 255) {
    for (std::size_t n = 0; n < chunks; ++n) {
      std::string payload(icc_header);
      payload += static_cast<char>(n + 1);
      payload += static_cast<char>(chunks);
      payload += icc_profile.substr(n * icc_chunk, icc_chunk);
      append_segment(out, 0xE2, payload);
    }
  }
  out += jpeg.substr(insert_at);
  return out;
}

}  // namespace parlivo::media
