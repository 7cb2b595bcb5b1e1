#pragma once

// The HEIF photo converter of the Linux build, a module of its own loaded on the first photo
// looked at: libheif brings in its HEVC, AV1 and x265 codec libraries, whose start-up work
// (libde265 builds its tables before main) every start of the program would otherwise pay.
#include <string>
#include <string_view>

#include "core/media/photo.hpp"

namespace parlivo::media {

/// The module's file name, looked for next to the executable, and its two functions.
inline constexpr const char* photo_converter_module = "parlivo_photo_converter.so";
inline constexpr const char* photo_target_symbol = "parlivo_photo_conversion_target";
inline constexpr const char* photo_convert_symbol = "parlivo_convert_photo";

/// photo_conversion_target: true with `plan` set, false when `file` is not a HEIF image this
/// machine can decode. Built with this very header on both sides, so its C++ types cross
/// unchanged.
extern "C" bool parlivo_photo_conversion_target(std::string_view file, PhotoPlan& plan);

/// convert_photo: true with `converted` set, false with `error` set.
extern "C" bool parlivo_convert_photo(std::string_view file, PhotoFormat format,
                                      std::string& converted, PhotoError& error);

}  // namespace parlivo::media
