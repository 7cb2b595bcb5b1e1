// HEIF photos decoded with libheif, encoded with libjpeg-turbo or libpng: the converter module of
// the Linux build (photo_converter_module.hpp).
#include <libheif/heif.h>
#include <malloc.h>
#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/c_ptr.hpp"
#include "core/media/photo.hpp"
#include "core/media/photo_metadata.hpp"
#include "platform/linux/media/photo_converter_module.hpp"

namespace parlivo::media {

namespace {

using Failure = std::unexpected<PhotoError>;

using Context = c_ptr<heif_context, heif_context_free>;
using Handle = c_ptr<heif_image_handle, heif_image_handle_release>;
using Image = c_ptr<heif_image, heif_image_release>;
using DecodingOptions = c_ptr<heif_decoding_options, heif_decoding_options_free>;
using Compressor = c_ptr<void, tjDestroy>;
using TurboBuffer = c_ptr<unsigned char, tjFree>;
using PngImage = c_ptr<png_image, png_image_free>;

// The quality the receiving side can't tell from the original at full size.
constexpr int jpeg_quality = 90;

// libheif's own bound, which it applies to every image of the file as it reads it, the
// thumbnails and the alpha and depth planes too, none of which is_camera_photo_size sees:
// libheif 1.15 refuses a file with any image wider or taller than this, later versions one of
// more pixels than its square. The widest panoramas a phone takes stay within it.
constexpr int libheif_size_limit = 16384;
static_assert(std::uint64_t{libheif_size_limit} * libheif_size_limit >= max_photo_pixels);

// A context that reads `file` in place, with libheif's limits set; null when it does not read.
Context read_context(std::string_view file) {
  Context context(heif_context_alloc());
  if (!context || file.empty()) return {};
  heif_context_set_maximum_image_size_limit(context.get(), libheif_size_limit);
  if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr)
          .code != heif_error_Ok) {
    return {};
  }
  return context;
}

bool has_camera_size(const heif_image_handle* handle, std::size_t file_size) {
  const int width = heif_image_handle_get_width(handle);
  const int height = heif_image_handle_get_height(handle);
  return width > 0 && height > 0 &&
         is_camera_photo_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                              file_size);
}

Handle primary_image(heif_context* context) {
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) return {};
  return Handle(handle);
}

std::string exif_of(const heif_image_handle* handle) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return {};
  std::string block(heif_image_handle_get_metadata_size(handle, id), '\0');
  if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
  return block;
}

std::string icc_profile_of(const heif_image_handle* handle) {
  const auto type = heif_image_handle_get_color_profile_type(handle);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
  std::string profile(heif_image_handle_get_raw_color_profile_size(handle), '\0');
  if (profile.empty() ||
      heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok) {
    return {};
  }
  return profile;
}

std::expected<std::string, PhotoError> encode_jpeg(const std::uint8_t* pixels, int width,
                                                   int stride, int height) {
  const Compressor compressor(tjInitCompress());
  if (!compressor) return Failure(PhotoError::unencodable);
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor.get(), pixels, width, stride, height, TJPF_RGB, &output,
                                 &size, TJSAMP_420, jpeg_quality, 0);
  const TurboBuffer owned(output);
  if (failed != 0) return Failure(PhotoError::unencodable);
  return std::string(reinterpret_cast<const char*>(output), size);
}

std::expected<std::string, PhotoError> encode_png(const std::uint8_t* pixels, int width, int stride,
                                                  int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  const PngImage cleanup(&image);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, stride, nullptr)) {
    return Failure(PhotoError::unencodable);
  }
  std::string encoded(size, '\0');
  if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels, stride, nullptr)) {
    return Failure(PhotoError::unencodable);
  }
  encoded.resize(size);
  return encoded;
}

std::optional<PhotoPlan> conversion_target(std::string_view file) {
  const Context context = read_context(file);
  if (!context) return std::nullopt;
  const Handle handle = primary_image(context.get());
  if (!handle || !has_camera_size(handle.get(), file.size()) ||
      !heif_have_decoder_for_format(heif_compression_HEVC)) {
    return std::nullopt;
  }
  return PhotoPlan{
      .format =
          heif_image_handle_has_alpha_channel(handle.get()) ? PhotoFormat::png : PhotoFormat::jpeg,
      .pixels = static_cast<std::uint64_t>(heif_image_handle_get_width(handle.get())) *
                static_cast<std::uint64_t>(heif_image_handle_get_height(handle.get())),
  };
}

bool thread_available() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::expected<std::string, PhotoError> decode_and_encode(std::string_view file,
                                                         PhotoFormat format) {
  const Context context = read_context(file);
  if (!context) return Failure(PhotoError::undecodable);
  const Handle handle = primary_image(context.get());
  // Asked again, the contents being read anew since they were planned.
  if (!handle || !has_camera_size(handle.get(), file.size())) {
    return Failure(PhotoError::undecodable);
  }
  const bool with_alpha = format == PhotoFormat::png;
  // The rotation and mirroring boxes are applied while decoding (the default), so the pixels
  // come out upright.
  const DecodingOptions options(heif_decoding_options_alloc());
  options->convert_hdr_to_8bit = 1;
  // libheif decodes HEVC with a libde265 worker thread, and libde265 waits forever for one that
  // failed to start: without a thread to be had, the photo is not decoded at all.
  if (!thread_available()) return Failure(PhotoError::undecodable);
  heif_image* decoded = nullptr;
  heif_error decoding{};
  try {
    decoding = heif_decode_image(
        handle.get(), &decoded, heif_colorspace_RGB,
        with_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  } catch (const std::system_error&) {
    // The threads of a grid's tiles, which libheif lets std::thread's failure out of.
    return Failure(PhotoError::undecodable);
  }
  if (decoding.code != heif_error_Ok) return Failure(PhotoError::undecodable);
  const Image image(decoded);
  int stride = 0;
  const std::uint8_t* pixels =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || width <= 0 || height <= 0) return Failure(PhotoError::undecodable);
  if (with_alpha) return encode_png(pixels, width, stride, height);
  auto jpeg = encode_jpeg(pixels, width, stride, height);
  if (!jpeg) return jpeg;
  return with_jpeg_metadata(*jpeg, upright_exif(exif_of(handle.get())),
                            icc_profile_of(handle.get()));
}

std::expected<std::string, PhotoError> convert(std::string_view file, PhotoFormat format) {
  auto converted = decode_and_encode(file, format);
  // The HEVC decoder's freed frame buffers stay in the worker thread's malloc arena, which glibc
  // keeps, so each worker would hold its largest photo's working set until the export ends while
  // the others decode theirs. Handing them back after each photo lowers the export's peak.
  malloc_trim(0);
  return converted;
}

}  // namespace

extern "C" bool parlivo_photo_conversion_target(std::string_view file, PhotoPlan& plan) {
  const auto found = conversion_target(file);
  if (found) plan = *found;
  return found.has_value();
}

extern "C" bool parlivo_convert_photo(std::string_view file, PhotoFormat format,
                                      std::string& converted, PhotoError& error) {
  auto result = convert(file, format);
  if (!result) {
    error = result.error();
    return false;
  }
  converted = std::move(*result);
  return true;
}

}  // namespace parlivo::media
