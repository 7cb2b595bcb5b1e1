// AAC voice messages moved from CAF into MPEG-4 audio with libavformat's muxer: the packets
// are handed over as they are, never decoded. Built as a module of its own (see
// m4a_writer_module.hpp).
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/common/c_ptr.hpp"
#include "platform/linux/media/av_io.hpp"
#include "platform/linux/media/m4a_writer_module.hpp"

namespace parlivo::media {

namespace {

// The file the muxer writes, held in memory; it seeks back to fill in sizes once known.
struct MemoryFile {
  std::string bytes;
  std::size_t position = 0;
};

int write_to_memory(void* opaque, std::uint8_t* data, int size) {
  auto& file = *static_cast<MemoryFile*>(opaque);
  const auto length = static_cast<std::size_t>(size);
  if (file.bytes.size() < file.position + length) file.bytes.resize(file.position + length);
  std::memcpy(file.bytes.data() + file.position, data, length);
  file.position += length;
  return size;
}

std::int64_t seek_in_memory(void* opaque, std::int64_t offset, int whence) {
  auto& file = *static_cast<MemoryFile*>(opaque);
  const auto size = static_cast<std::int64_t>(file.bytes.size());
  std::int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<std::int64_t>(file.position) + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  file.position = static_cast<std::size_t>(target);
  return target;
}

using Output = c_ptr<AVFormatContext, avformat_free_context>;
using Packet = c_ptr<AVPacket, av_packet_free>;

}  // namespace

extern "C" bool parlivo_write_m4a(std::string_view caf_file, const CafAudio& audio,
                                  std::string_view config, std::string& m4a) {
  const auto sample_rate = static_cast<int>(std::lround(audio.sample_rate));
  if (config.empty() || audio.frames_per_packet == 0 || audio.packets.empty() || sample_rate <= 0) {
    return false;
  }

  AVFormatContext* allocated = nullptr;
  // The name only tells the muxer which extension the file will have.
  if (avformat_alloc_output_context2(&allocated, nullptr, "ipod", "voice.m4a") < 0) {
    return false;
  }
  const Output output(allocated);
  // No muxer version in the file: one source always gives the same bytes.
  output->flags |= AVFMT_FLAG_BITEXACT;
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr) return false;
  AVCodecParameters& parameters = *stream->codecpar;
  parameters.codec_type = AVMEDIA_TYPE_AUDIO;
  parameters.codec_id = AV_CODEC_ID_AAC;
  parameters.sample_rate = sample_rate;
  parameters.frame_size = static_cast<int>(audio.frames_per_packet);
  av_channel_layout_default(&parameters.ch_layout, static_cast<int>(audio.channels));
  parameters.extradata =
      static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (parameters.extradata == nullptr) return false;
  std::memcpy(parameters.extradata, config.data(), config.size());
  parameters.extradata_size = static_cast<int>(config.size());
  stream->time_base = AVRational{1, sample_rate};

  MemoryFile file;
  file.bytes.reserve(caf_file.size() + 4096);
  constexpr int io_buffer_size = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
  if (buffer == nullptr) return false;
  AVIOContext* io_context = avio_alloc_context(buffer, io_buffer_size, 1, &file, nullptr,
                                               write_to_memory, seek_in_memory);
  if (io_context == nullptr) {
    av_free(buffer);
    return false;
  }
  const AvIo io(io_context);
  io->seekable = AVIO_SEEKABLE_NORMAL;
  output->pb = io.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The edit list's durations count in the movie's time scale: the sample rate keeps the end
  // trim exact to the frame.
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", sample_rate, 0);
  const int header = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  if (header < 0) return false;

  // Timestamps count frames at the source's rate. The first packet starts before zero by the
  // encoder's priming, which the muxer turns into the edit list's start; the last one lasts
  // only as long as the valid frames reach, which sets the edit list's end.
  const std::int64_t frames_per_packet = audio.frames_per_packet;
  const auto count = static_cast<std::int64_t>(audio.packets.size());
  const std::int64_t coded_frames = count * frames_per_packet;
  const std::int64_t end =
      audio.valid_frames >= 0
          ? std::clamp<std::int64_t>(audio.priming_frames + audio.valid_frames,
                                     coded_frames - frames_per_packet + 1, coded_frames)
          : coded_frames;
  const Packet packet(av_packet_alloc());
  if (!packet) return false;
  for (std::int64_t n = 0; n < count; ++n) {
    const auto& source = audio.packets[static_cast<std::size_t>(n)];
    av_packet_unref(packet.get());
    packet->data =
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(caf_file.data())) + source.offset;
    packet->size = static_cast<int>(source.size);
    packet->stream_index = stream->index;
    packet->pts = packet->dts = n * frames_per_packet - audio.priming_frames;
    packet->duration = n + 1 == count ? end - n * frames_per_packet : frames_per_packet;
    packet->flags = AV_PKT_FLAG_KEY;
    if (av_write_frame(output.get(), packet.get()) < 0) {
      return false;
    }
  }
  if (av_write_trailer(output.get()) < 0) return false;
  avio_flush(io.get());
  m4a = std::move(file.bytes);
  return true;
}

}  // namespace parlivo::media
