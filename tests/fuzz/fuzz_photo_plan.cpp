// The photo planning on any file, as libheif reads its container (no pixel is decoded): a photo
// it plans to convert is of a size a camera takes, within its file's size.
#include <cstddef>
#include <cstdint>

#include "core/media/photo.hpp"
#include "platform/linux/media/photo_converter_module.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using parlivo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parlivo::media::PhotoPlan plan;
  if (parlivo::media::parlivo_photo_conversion_target(parlivo::fuzz::bytes_of(data, size), plan)) {
    check(plan.pixels > 0 && plan.pixels <= parlivo::media::max_photo_pixels,
          "too many pixels planned");
    check(plan.pixels / parlivo::media::max_photo_pixels_per_byte < size,
          "too many pixels for the file's size");
  }
  return 0;
}
