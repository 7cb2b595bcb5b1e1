#pragma once

// The owner of a libavformat I/O context over the program's own reads and writes, shared by the
// modules and the tests that read back what they write.
extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "core/common/c_ptr.hpp"

namespace parlivo::media {

/// Frees the context with its buffer: the one handed to avio_alloc_context, or the larger one
/// libavformat may have put in its place.
inline void free_av_io(AVIOContext* io) {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

using AvIo = c_ptr<AVIOContext, free_av_io>;

}  // namespace parlivo::media
