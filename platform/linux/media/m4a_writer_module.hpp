#pragma once

// The MPEG-4 audio writer of the Linux build, a module of its own loaded on the first AAC voice
// message: libavformat brings in over a hundred codec libraries that every start of the program
// would otherwise load.
#include <string>
#include <string_view>

#include "core/media/voice_message.hpp"

namespace parlivo::media {

/// The module's file name, looked for next to the executable, and its one function.
inline constexpr const char* m4a_writer_module = "parlivo_m4a_writer.so";
inline constexpr const char* m4a_writer_symbol = "parlivo_write_m4a";

/// Writes the packets of `audio`, found in `caf_file`, into `m4a` as MPEG-4 audio described by
/// the AAC decoder configuration `config`; false when the muxer refuses them. Built with this
/// very header on both sides, so its C++ types cross unchanged.
extern "C" bool parlivo_write_m4a(std::string_view caf_file, const CafAudio& audio,
                                  std::string_view config, std::string& m4a);

}  // namespace parlivo::media
