#pragma once

// The video remuxer of the Linux build, a module of its own loaded on the first movie looked at:
// libavformat brings in over a hundred codec libraries that every start of the program would
// otherwise load.
#include <cstdint>
#include <functional>

#include "core/media/video.hpp"

namespace parlivo::media {

/// The module's file name, looked for next to the executable, and its two functions.
inline constexpr const char* video_remuxer_module = "parlivo_video_remuxer.so";
inline constexpr const char* video_can_remux_symbol = "parlivo_can_remux_to_mp4";
inline constexpr const char* video_remux_symbol = "parlivo_remux_to_mp4";

/// can_remux_to_mp4. Built with this very header on both sides, so its C++ types cross
/// unchanged.
extern "C" bool parlivo_can_remux_to_mp4(int source, std::uint64_t size);

/// Writes the MPEG-4 file into `destination`, an open, empty file that can be read, written and
/// sought, from its start; false with `error` set when the movie does not move or the file
/// cannot be written. The caller owns (and on failure discards) the file.
extern "C" bool parlivo_remux_to_mp4(int source, std::uint64_t size, int destination,
                                     const std::function<bool()>& interrupted, RemuxError& error);

}  // namespace parlivo::media
