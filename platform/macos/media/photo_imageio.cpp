// HEIF photos decoded and re-encoded with ImageIO, the system's own codecs (hardware decoding
// where the Mac has it).
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/media/photo.hpp"
#include "platform/macos/cf_ptr.hpp"

namespace parlivo::media {

namespace {

using cocoa::cf_ptr;
using Failure = std::unexpected<PhotoError>;

// The quality the receiving side can't tell from the original at full size.
constexpr double jpeg_quality = 0.9;

bool is_heif_type(CFStringRef type) {
  return type != nullptr && (CFStringCompare(type, CFSTR("public.heic"), 0) == kCFCompareEqualTo ||
                             CFStringCompare(type, CFSTR("public.heif"), 0) == kCFCompareEqualTo);
}

cf_ptr<CFDictionaryRef> primary_properties(CGImageSourceRef source) {
  return cf_ptr<CFDictionaryRef>(CGImageSourceCopyPropertiesAtIndex(
      source, CGImageSourceGetPrimaryImageIndex(source), nullptr));
}

bool has_alpha(CFDictionaryRef properties) {
  const auto alpha =
      static_cast<CFBooleanRef>(CFDictionaryGetValue(properties, kCGImagePropertyHasAlpha));
  return alpha != nullptr && CFBooleanGetValue(alpha);
}

long pixel_count_side(CFDictionaryRef properties, CFStringRef key) {
  const auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(properties, key));
  long value = 0;
  if (number != nullptr) CFNumberGetValue(number, kCFNumberLongType, &value);
  return value;
}

// The pixel size the container gives (the properties are read without decoding), when it is
// one a camera takes.
std::optional<std::uint64_t> camera_pixel_count(CFDictionaryRef properties, std::size_t file_size) {
  const long width = pixel_count_side(properties, kCGImagePropertyPixelWidth);
  const long height = pixel_count_side(properties, kCGImagePropertyPixelHeight);
  if (width <= 0 || height <= 0 ||
      !is_camera_photo_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                            file_size)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

}  // namespace

std::optional<PhotoPlan> photo_conversion_target(std::string_view file) {
  if (file.empty()) return std::nullopt;
  const cf_ptr<CFDataRef> input(
      CFDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8*>(file.data()),
                                  static_cast<CFIndex>(file.size()), kCFAllocatorNull));
  if (!input) return std::nullopt;
  const cf_ptr<CGImageSourceRef> source(CGImageSourceCreateWithData(input.get(), nullptr));
  if (!source || !is_heif_type(CGImageSourceGetType(source.get()))) return std::nullopt;
  const auto properties = primary_properties(source.get());
  if (!properties) return std::nullopt;
  const auto pixels = camera_pixel_count(properties.get(), file.size());
  if (!pixels) return std::nullopt;
  return PhotoPlan{.format = has_alpha(properties.get()) ? PhotoFormat::png : PhotoFormat::jpeg,
                   .pixels = *pixels};
}

std::expected<std::string, PhotoError> convert_photo(std::string_view file, PhotoFormat format) {
  const cf_ptr<CFDataRef> input(
      CFDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8*>(file.data()),
                                  static_cast<CFIndex>(file.size()), kCFAllocatorNull));
  if (!input) return Failure(PhotoError::undecodable);
  const cf_ptr<CGImageSourceRef> source(CGImageSourceCreateWithData(input.get(), nullptr));
  if (!source) return Failure(PhotoError::undecodable);
  const auto properties = primary_properties(source.get());
  // Asked again before anything is decoded, the contents being read anew since they were planned.
  if (!properties || !camera_pixel_count(properties.get(), file.size())) {
    return Failure(PhotoError::undecodable);
  }
  const std::size_t index = CGImageSourceGetPrimaryImageIndex(source.get());
  // A "thumbnail" as large as the image itself, with the orientation applied: the whole picture
  // turned upright, in its own colour space (which the destination embeds as its profile).
  const long side = std::max(pixel_count_side(properties.get(), kCGImagePropertyPixelWidth),
                             pixel_count_side(properties.get(), kCGImagePropertyPixelHeight));
  const cf_ptr<CFNumberRef> side_number(CFNumberCreate(nullptr, kCFNumberLongType, &side));
  const void* upright_keys[] = {kCGImageSourceCreateThumbnailFromImageAlways,
                                kCGImageSourceCreateThumbnailWithTransform,
                                kCGImageSourceThumbnailMaxPixelSize};
  const void* upright_values[] = {kCFBooleanTrue, kCFBooleanTrue, side_number.get()};
  const cf_ptr<CFDictionaryRef> upright(CFDictionaryCreate(nullptr, upright_keys, upright_values, 3,
                                                           &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks));
  const cf_ptr<CGImageRef> image(
      CGImageSourceCreateThumbnailAtIndex(source.get(), index, upright.get()));
  if (!image) return Failure(PhotoError::undecodable);

  // The source's metadata (Exif with the capture date, GPS, TIFF) goes along, marked upright.
  const cf_ptr<CFMutableDictionaryRef> metadata(
      CFDictionaryCreateMutableCopy(nullptr, 0, properties.get()));
  const int upright_orientation = 1;
  const cf_ptr<CFNumberRef> orientation(
      CFNumberCreate(nullptr, kCFNumberIntType, &upright_orientation));
  CFDictionarySetValue(metadata.get(), kCGImagePropertyOrientation, orientation.get());
  if (const auto tiff = static_cast<CFDictionaryRef>(
          CFDictionaryGetValue(properties.get(), kCGImagePropertyTIFFDictionary))) {
    const cf_ptr<CFMutableDictionaryRef> upright_tiff(
        CFDictionaryCreateMutableCopy(nullptr, 0, tiff));
    CFDictionarySetValue(upright_tiff.get(), kCGImagePropertyTIFFOrientation, orientation.get());
    CFDictionarySetValue(metadata.get(), kCGImagePropertyTIFFDictionary, upright_tiff.get());
  }
  const double quality = jpeg_quality;
  const cf_ptr<CFNumberRef> quality_number(CFNumberCreate(nullptr, kCFNumberDoubleType, &quality));
  CFDictionarySetValue(metadata.get(), kCGImageDestinationLossyCompressionQuality,
                       quality_number.get());

  const cf_ptr<CFMutableDataRef> output(CFDataCreateMutable(nullptr, 0));
  const cf_ptr<CGImageDestinationRef> destination(CGImageDestinationCreateWithData(
      output.get(), format == PhotoFormat::png ? CFSTR("public.png") : CFSTR("public.jpeg"), 1,
      nullptr));
  if (!destination) return Failure(PhotoError::unencodable);
  CGImageDestinationAddImage(destination.get(), image.get(), metadata.get());
  if (!CGImageDestinationFinalize(destination.get())) return Failure(PhotoError::unencodable);
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(output.get())),
                     static_cast<std::size_t>(CFDataGetLength(output.get())));
}

}  // namespace parlivo::media
