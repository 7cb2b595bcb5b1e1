// HEIF photos on Linux: the decoding and encoding are the module's (photo_converter_module.hpp),
// loaded once, when the first photo is looked at. Without it no photo reads as convertible, so
// each is copied as it is.
#include <dlfcn.h>

#include <optional>

#include "core/media/photo.hpp"
#include "platform/linux/media/beside_executable.hpp"
#include "platform/linux/media/photo_converter_module.hpp"

namespace parlivo::media {

namespace {

struct PhotoConverter {
  decltype(&parlivo_photo_conversion_target) conversion_target;
  decltype(&parlivo_convert_photo) convert;
};

const std::optional<PhotoConverter>& photo_converter() {
  static const std::optional<PhotoConverter> converter = []() -> std::optional<PhotoConverter> {
    void* module = load_module_beside_executable(photo_converter_module);
    if (module == nullptr) return std::nullopt;
    const PhotoConverter found{
        .conversion_target = reinterpret_cast<decltype(&parlivo_photo_conversion_target)>(
            ::dlsym(module, photo_target_symbol)),
        .convert = reinterpret_cast<decltype(&parlivo_convert_photo)>(
            ::dlsym(module, photo_convert_symbol)),
    };
    if (found.conversion_target == nullptr || found.convert == nullptr) return std::nullopt;
    return found;
  }();
  return converter;
}

}  // namespace

std::optional<PhotoPlan> photo_conversion_target(std::string_view file) {
  const auto& converter = photo_converter();
  PhotoPlan plan;
  if (!converter || !converter->conversion_target(file, plan)) return std::nullopt;
  return plan;
}

std::expected<std::string, PhotoError> convert_photo(std::string_view file, PhotoFormat format) {
  const auto& converter = photo_converter();
  if (!converter) return std::unexpected(PhotoError::undecodable);
  std::string converted;
  PhotoError error = PhotoError::undecodable;
  if (!converter->convert(file, format, converted, error)) return std::unexpected(error);
  return converted;
}

}  // namespace parlivo::media
