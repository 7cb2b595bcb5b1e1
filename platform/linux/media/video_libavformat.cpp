// QuickTime movies moved into MPEG-4 with libavformat: the packets are handed from the demuxer
// to the muxer as they are, never decoded. Both ends are files read and written through
// descriptors, a buffer at a time, so memory does not grow with the movie. Built as a module of
// its own (see video_remuxer_module.hpp).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/common/c_ptr.hpp"
#include "platform/linux/media/av_io.hpp"
#include "platform/linux/media/video_remuxer_module.hpp"

namespace parlivo::media {

namespace {

// Large enough that a movie of gigabytes takes few system calls; the demuxer reads samples
// larger than this straight into their packets.
constexpr int io_buffer_size = 1 << 20;

// Where the next byte is read or written, and how far the file goes.
struct FileCursor {
  int fd = -1;
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  int error = 0;  ///< the errno of the first failed write
};

// Only the `end` bytes collected are read: bytes appended since are no part of the movie.
int read_file(void* opaque, std::uint8_t* data, int size) {
  auto& file = *static_cast<FileCursor*>(opaque);
  if (file.position >= file.end) return AVERROR_EOF;
  const auto wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.end - file.position));
  ssize_t got;
  do {
    got = ::pread(file.fd, data, wanted, static_cast<off_t>(file.position));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  file.position += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

int write_file(void* opaque, std::uint8_t* data, int size) {
  auto& file = *static_cast<FileCursor*>(opaque);
  auto length = static_cast<std::size_t>(size);
  while (length > 0) {
    const ssize_t written = ::pwrite(file.fd, data, length, static_cast<off_t>(file.position));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      file.error = written < 0 ? errno : EIO;
      return AVERROR(file.error);
    }
    data += written;
    length -= static_cast<std::size_t>(written);
    file.position += static_cast<std::uint64_t>(written);
  }
  file.end = std::max(file.end, file.position);
  return size;
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto& file = *static_cast<FileCursor*>(opaque);
  std::int64_t base;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return static_cast<std::int64_t>(file.end);
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<std::int64_t>(file.position);
      break;
    case SEEK_END:
      base = static_cast<std::int64_t>(file.end);
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (base + offset < 0) return AVERROR(EINVAL);
  file.position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

using Input = c_ptr<AVFormatContext, avformat_close_input>;
using Output = c_ptr<AVFormatContext, avformat_free_context>;
using Packet = c_ptr<AVPacket, av_packet_free>;

AvIo file_io(FileCursor& file, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
  if (buffer == nullptr) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, io_buffer_size, writable ? 1 : 0, &file,
                                       writable ? nullptr : read_file,
                                       writable ? write_file : nullptr, seek_file);
  if (io == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  return AvIo(io);
}

// A movie opened with the QuickTime demuxer alone: whatever a file named ".mov" holds, no other
// demuxer reads it.
struct Movie {
  FileCursor file;
  AvIo io;  // outlives the context, which reads through it
  Input context;
};

// The demuxer keeps an entry of some 24 bytes per sample of the sample tables, which a file
// written by anyone can make as large as itself. A phone's four hours at 60 frames per second
// need a few megabytes: larger tables are refused before they are read.
constexpr std::uint64_t max_sample_tables_size = 64ull << 20;

std::optional<std::uint64_t> read_be(int fd, std::uint64_t at, int bytes) {
  std::array<unsigned char, 8> raw{};
  if (::pread(fd, raw.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(at)) != bytes) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (int n = 0; n < bytes; ++n) value = value << 8 | raw[static_cast<std::size_t>(n)];
  return value;
}

// Whether the file's top-level atoms hold one "moov" of a size the demuxer may read.
bool has_readable_sample_tables(int source, std::uint64_t size) {
  constexpr std::uint32_t moov = 0x6D6F6F76;
  bool found = false;
  for (std::uint64_t at = 0; at + 8 <= size;) {
    const auto header = read_be(source, at, 8);
    if (!header) return false;
    std::uint64_t length = *header >> 32;
    std::uint64_t header_size = 8;
    if (length == 1) {  // a 64-bit size follows the type
      const auto large = read_be(source, at + 8, 8);
      if (!large) return false;
      length = *large;
      header_size = 16;
    } else if (length == 0) {  // to the end of the file
      length = size - at;
    }
    if (length < header_size || length > size - at) return false;
    if ((*header & 0xFFFFFFFF) == moov) {
      if (found || length > max_sample_tables_size) return false;
      found = true;
    }
    at += length;
  }
  return found;
}

std::unique_ptr<Movie> open_movie(int source, std::uint64_t size) {
  if (!has_readable_sample_tables(source, size)) return nullptr;
  auto movie = std::make_unique<Movie>();
  movie->file = {.fd = source, .position = 0, .end = size};
  movie->io = file_io(movie->file, false);
  if (!movie->io) return nullptr;
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return nullptr;
  context->pb = movie->io.get();
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure the context is freed and set to null.
  if (avformat_open_input(&context, nullptr, av_find_input_format("mov"), nullptr) < 0) {
    return nullptr;
  }
  movie->context.reset(context);
  return movie;
}

const AVOutputFormat* mp4_format() {
  static const AVOutputFormat* format = av_guess_format("mp4", nullptr, nullptr);
  return format;
}

// The streams a player shows or plays. Timed metadata (a Live Photo's, the camera's), timecodes
// and cover art have no place in an MPEG-4 file that a gallery plays, and are left behind.
bool is_moved(const AVStream& stream) {
  const AVMediaType type = stream.codecpar->codec_type;
  return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
         (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

// A codec MPEG-4 carries, with at least one sample, every one of them inside the file: a movie
// cut short after its sample tables were written points past its end.
bool moves_whole(const AVStream& stream, std::uint64_t size) {
  const AVCodecID codec = stream.codecpar->codec_id;
  if (codec == AV_CODEC_ID_NONE ||
      avformat_query_codec(mp4_format(), codec, FF_COMPLIANCE_NORMAL) != 1) {
    return false;
  }
  auto* indexed = const_cast<AVStream*>(&stream);
  const int samples = avformat_index_get_entries_count(indexed);
  if (samples <= 0) return false;
  for (int n = 0; n < samples; ++n) {
    const AVIndexEntry* sample = avformat_index_get_entry(indexed, n);
    if (sample == nullptr || sample->pos < 0 || sample->size < 0 ||
        static_cast<std::uint64_t>(sample->pos) + static_cast<std::uint64_t>(sample->size) > size) {
      return false;
    }
  }
  return true;
}

bool movie_moves(const AVFormatContext& movie, std::uint64_t size) {
  bool any = false;
  for (unsigned n = 0; n < movie.nb_streams; ++n) {
    const AVStream& stream = *movie.streams[n];
    if (!is_moved(stream)) continue;
    if (!moves_whole(stream, size)) return false;
    any = true;
  }
  return any;
}

// The movie's own tags, its creation date among them; those that described the QuickTime
// container itself would be false of the new one.
void copy_metadata(const AVDictionary* from, AVDictionary** to) {
  static constexpr std::array<std::string_view, 4> container_tags = {
      "major_brand", "minor_version", "compatible_brands", "encoder"};
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(from, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (std::ranges::find(container_tags, std::string_view(tag->key)) != container_tags.end()) {
      continue;
    }
    av_dict_set(to, tag->key, tag->value, 0);
  }
}

// What is known of a stream beyond its codec: the display matrix (how the picture is turned)
// first of all. Later libavformat versions carry it in the codec parameters, copied with them.
bool copy_side_data(const AVStream& from, AVStream& to) {
#if LIBAVFORMAT_VERSION_MAJOR < 61
  for (int n = 0; n < from.nb_side_data; ++n) {
    const AVPacketSideData& data = from.side_data[n];
    std::uint8_t* copy = av_stream_new_side_data(&to, data.type, data.size);
    if (copy == nullptr) return false;
    std::copy_n(data.data, data.size, copy);
  }
#else
  (void)from;
  (void)to;
#endif
  return true;
}

bool add_stream_like(AVFormatContext& output, const AVStream& source) {
  AVStream* stream = avformat_new_stream(&output, nullptr);
  if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, source.codecpar) < 0) {
    return false;
  }
  // The source's tag stays when MPEG-4 knows it for this codec: HEVC keeps "hvc1", which
  // Apple's players require, where the muxer would otherwise pick "hev1".
  const unsigned tag = source.codecpar->codec_tag;
  if (av_codec_get_id(output.oformat->codec_tag, tag) != source.codecpar->codec_id) {
    stream->codecpar->codec_tag = 0;
  }
  stream->time_base = source.time_base;
  stream->avg_frame_rate = source.avg_frame_rate;
  stream->r_frame_rate = source.r_frame_rate;
  stream->sample_aspect_ratio = source.sample_aspect_ratio;
  stream->disposition = source.disposition;
  copy_metadata(source.metadata, &stream->metadata);
  return copy_side_data(source, *stream);
}

// Which error stopped the muxer: the file it writes, or what it was given.
RemuxError muxing_error(const FileCursor& destination) {
  return destination.error != 0 ? RemuxError::unwritable : RemuxError::unsupported;
}

}  // namespace

extern "C" bool parlivo_can_remux_to_mp4(int source, std::uint64_t size) {
  const auto movie = open_movie(source, size);
  return movie && mp4_format() != nullptr && movie_moves(*movie->context, size);
}

extern "C" bool parlivo_remux_to_mp4(int source, std::uint64_t size, int destination,
                                     const std::function<bool()>& interrupted, RemuxError& error) {
  error = RemuxError::unsupported;
  const auto movie = open_movie(source, size);
  if (!movie || mp4_format() == nullptr || !movie_moves(*movie->context, size)) return false;
  const AVFormatContext& input = *movie->context;

  AVFormatContext* allocated = nullptr;
  if (avformat_alloc_output_context2(&allocated, mp4_format(), nullptr, nullptr) < 0) {
    return false;
  }
  const Output output(allocated);
  // No muxer version in the file: one movie always gives the same bytes.
  output->flags |= AVFMT_FLAG_BITEXACT;
  std::vector<int> output_index(input.nb_streams, -1);
  for (unsigned n = 0; n < input.nb_streams; ++n) {
    if (!is_moved(*input.streams[n])) continue;
    if (!add_stream_like(*output, *input.streams[n])) return false;
    output_index[n] = static_cast<int>(output->nb_streams) - 1;
  }
  copy_metadata(input.metadata, &output->metadata);

  FileCursor written{.fd = destination};
  const AvIo io = file_io(written, true);
  if (!io) return false;
  output->pb = io.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Every tag of the movie is written as it is named there ("com.apple.quicktime.creationdate"
  // keeps its time zone, which the container's own creation time, in UTC, does not).
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "use_metadata_tags", 0);
  const int header = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  if (header < 0) {
    error = muxing_error(written);
    return false;
  }

  const Packet packet(av_packet_alloc());
  if (!packet) return false;
  for (;;) {
    if (interrupted && interrupted()) {
      error = RemuxError::interrupted;
      return false;
    }
    const int read = av_read_frame(movie->context.get(), packet.get());
    if (read == AVERROR_EOF) break;
    // A sample that cannot be read: the movie is not whole after all.
    if (read < 0) return false;
    const int index = output_index[static_cast<std::size_t>(packet->stream_index)];
    if (index < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    av_packet_rescale_ts(packet.get(), input.streams[packet->stream_index]->time_base,
                         output->streams[index]->time_base);
    packet->stream_index = index;
    packet->pos = -1;
    // Takes the packet's reference, whatever it answers.
    if (av_interleaved_write_frame(output.get(), packet.get()) < 0) {
      error = muxing_error(written);
      return false;
    }
  }
  if (av_write_trailer(output.get()) < 0) {
    error = muxing_error(written);
    return false;
  }
  avio_flush(io.get());
  if (written.error != 0) {
    error = RemuxError::unwritable;
    return false;
  }
  return true;
}

}  // namespace parlivo::media
