// The voice-message reader on any file: a CAF it accepts has packets within the file and frame
// counts a recorder could write, and the two conversions built on it (Opus into Ogg, AAC into
// MPEG-4 audio through libavformat) either refuse the file or give a stream of their format,
// without undefined behaviour on the way.
#include <cstddef>
#include <cstdint>
#include <string>
extern "C" {
#include <libavutil/log.h>
}

#include "core/media/voice_message.hpp"
#include "platform/linux/media/m4a_writer_module.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using parlivo::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = parlivo::fuzz::bytes_of(data, size);
  const auto audio = parlivo::media::read_caf(file);
  if (audio) {
    check(audio->sample_rate >= 1 && audio->sample_rate <= 768000, "a sample rate out of range");
    for (const auto& packet : audio->packets) {
      check(packet.offset <= file.size() && packet.size <= file.size() - packet.offset,
            "a packet outside the file");
    }
    if (audio->frames_per_packet > 0) {
      const std::uint64_t frames = audio->packets.size() * std::uint64_t{audio->frames_per_packet};
      check(static_cast<std::uint64_t>(audio->valid_frames) + audio->priming_frames +
                    audio->remainder_frames <=
                frames,
            "more frames counted than the packets hold");
    }
  }
  if (const auto ogg = parlivo::media::caf_opus_to_ogg(file)) {
    check(ogg->starts_with("OggS"), "an Ogg stream that does not start with a page");
  }
  // The writer's module is linked in: the loader looks for it beside the program, where the
  // fuzzing build does not put it.
  if (audio && audio->codec == parlivo::media::CafCodec::aac && audio->channels <= 8) {
    if (const auto config = parlivo::media::aac_decoder_config(audio->magic_cookie)) {
      std::string m4a;
      if (parlivo::media::parlivo_write_m4a(file, *audio, *config, m4a)) {
        check(m4a.size() > 12 && m4a.substr(4, 4) == "ftyp", "an MPEG-4 file without its type");
      }
    }
  }
  return 0;
}
