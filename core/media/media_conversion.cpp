#include "core/media/media_conversion.hpp"

#include <fcntl.h>

#include <algorithm>

#include "core/common/file_descriptor.hpp"
#include "core/common/file_io.hpp"
#include "core/common/text.hpp"
#include "core/media/photo.hpp"
#include "core/media/video.hpp"
#include "core/media/voice_message.hpp"

namespace parlivo::media {

namespace {

// The extension after the last dot that is not the name's first character, lower-cased.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

std::string read_whole(int source, std::uint64_t size) {
  std::string contents(static_cast<std::size_t>(size), '\0');
  if (read_exactly(source, contents.data(), contents.size(), 0)) return {};
  return contents;
}

// Only codecs whose packets another container can carry unchanged convert; the rest (AMR, for
// one) stays as it is rather than lose quality in a second encoding.
MediaConversion voice_conversion(std::string_view contents) {
  const auto audio = read_caf(contents);
  if (!audio || audio->packets.empty()) return MediaConversion::none;
  switch (audio->codec) {
    case CafCodec::opus:
      return audio->channels <= 2 ? MediaConversion::voice_to_opus : MediaConversion::none;
    case CafCodec::aac:
      return can_write_m4a() && audio->frames_per_packet > 0 && audio->channels <= 8 &&
                     aac_decoder_config(audio->magic_cookie)
                 ? MediaConversion::voice_to_m4a
                 : MediaConversion::none;
    case CafCodec::amr:
    case CafCodec::other:
      break;
  }
  return MediaConversion::none;
}

// The packets move unchanged: the new file is about as large as the source.
MediaPlan plan_voice_message(std::string_view contents) {
  const MediaConversion conversion = voice_conversion(contents);
  return {conversion, conversion == MediaConversion::none ? 0 : contents.size()};
}

}  // namespace

MediaPlan plan_media_conversion(int source, std::string_view name, std::uint64_t size) {
  if (extension_of(name) == "mov") {
    return size > 0 && can_remux_to_mp4(source, size) ? MediaConversion::video_to_mp4
                                                      : MediaConversion::none;
  }
  return plan_media_conversion(
      [source, size]() -> std::optional<std::string> { return read_whole(source, size); }, name,
      size);
}

MediaPlan plan_media_conversion(const std::function<std::optional<std::string>()>& read_contents,
                                std::string_view name, std::uint64_t size) {
  const std::string extension = extension_of(name);
  if (size == 0 || size > max_converted_source_size) return MediaConversion::none;
  const bool photo = extension == "heic" || extension == "heif" || extension == "hif";
  if (!photo && extension != "caf") return MediaConversion::none;
  const auto contents = read_contents();
  if (!contents) return MediaConversion::none;
  if (!photo) return plan_voice_message(*contents);
  const auto target = photo_conversion_target(*contents);
  if (!target) return MediaConversion::none;
  return {target->format == PhotoFormat::png ? MediaConversion::photo_to_png
                                             : MediaConversion::photo_to_jpeg,
          target->pixels * decoded_bytes_per_pixel};
}

std::string converted_file_name(std::string_view name, MediaConversion conversion) {
  std::string_view extension;
  switch (conversion) {
    case MediaConversion::none:
      return std::string(name);
    case MediaConversion::photo_to_jpeg:
      extension = ".jpg";
      break;
    case MediaConversion::photo_to_png:
      extension = ".png";
      break;
    case MediaConversion::voice_to_opus:
      extension = ".opus";
      break;
    case MediaConversion::voice_to_m4a:
      extension = ".m4a";
      break;
    case MediaConversion::video_to_mp4:
      extension = ".mp4";
      break;
  }
  const auto dot = name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return std::string(stem) + std::string(extension);
}

std::expected<std::string, ConversionError> convert_media(std::string_view source,
                                                          MediaConversion conversion) {
  switch (conversion) {
    case MediaConversion::none:
      return std::string(source);
    case MediaConversion::photo_to_jpeg:
    case MediaConversion::photo_to_png: {
      auto photo =
          convert_photo(source, conversion == MediaConversion::photo_to_png ? PhotoFormat::png
                                                                            : PhotoFormat::jpeg);
      if (!photo) {
        return std::unexpected(photo.error() == PhotoError::undecodable
                                   ? ConversionError::undecodable
                                   : ConversionError::unencodable);
      }
      return std::move(*photo);
    }
    case MediaConversion::voice_to_opus: {
      auto ogg = caf_opus_to_ogg(source);
      if (!ogg) return std::unexpected(ConversionError::undecodable);
      return std::move(*ogg);
    }
    case MediaConversion::voice_to_m4a: {
      auto m4a = caf_aac_to_m4a(source);
      if (!m4a) return std::unexpected(ConversionError::undecodable);
      return std::move(*m4a);
    }
    case MediaConversion::video_to_mp4:
      break;
  }
  return std::unexpected(ConversionError::undecodable);
}

bool is_link_preview_payload(std::string_view stored_path, std::string_view name,
                             std::string_view uti) {
  constexpr std::string_view suffix = ".pluginpayloadattachment";
  // A type with no declaration gets a dynamic identifier that encodes the extension it comes
  // from: this one decodes to "pluginpayloadattachment". Identifiers ignore case.
  constexpr std::string_view payload_type = "dyn.age81a5dzq7y066dbtf0g82peqf4hk2pdrb00n5xy";
  return text::ascii_lower(stored_path).ends_with(suffix) ||
         text::ascii_lower(name).ends_with(suffix) || text::ascii_lower(uti) == payload_type;
}

}  // namespace parlivo::media
