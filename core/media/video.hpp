#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "core/common/file_descriptor.hpp"

namespace parlivo::media {

/// Whether the QuickTime movie in the open file `source`, `size` bytes long, moves into an
/// MPEG-4 file without re-encoding: it has at least one audio or video stream, every one of
/// them in a codec MPEG-4 carries, and every sample of theirs lies within the file. Only the
/// container is read, with pread from its start, so the file's offset is left as it is.
bool can_remux_to_mp4(int source, std::uint64_t size);

enum class RemuxError {
  unsupported,  ///< not a movie that moves so after all (another codec, a broken file)
  unwritable,   ///< the scratch file could not be made or written (a full disk, for one)
  interrupted,  ///< `interrupted` said so
};

/// An MPEG-4 file made from a movie: the only way to it is `fd`, read from offset 0 to `size`;
/// it has no name in its folder, so closing it gives its room back and a crash leaves nothing.
struct RemuxedVideo {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

/// Moves every audio and video stream of the QuickTime movie in `source` (an open file, `size`
/// bytes long, read with pread only) into a new MPEG-4 file in the folder `scratch_folder`,
/// packets untouched: the same duration, display matrix (rotation), creation date and other
/// metadata. Memory stays within a few buffers and the movie's sample tables whatever the
/// movie's size. `interrupted` is asked between packets; on every failure nothing is left in
/// the folder.
std::expected<RemuxedVideo, RemuxError> remux_to_mp4(int source, std::uint64_t size,
                                                     int scratch_folder,
                                                     const std::function<bool()>& interrupted);

}  // namespace parlivo::media
