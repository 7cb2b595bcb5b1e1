#include "core/media/voice_message.hpp"

#include <ogg/ogg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace parlivo::media {

namespace {

using Failure = std::unexpected<CafError>;

constexpr double min_sample_rate = 1;
constexpr double max_sample_rate = 768000;
// Far beyond any voice message (2^40 frames last 16 days at 768 kHz), and small enough that
// frame counts scaled to 48 kHz from the lowest rate still fit in 64 bits.
constexpr std::uint64_t max_coded_frames = std::uint64_t{1} << 40;

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

// Reads the fields of one chunk front to back; every read past its end marks it truncated.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t number(std::size_t width) {
    if (bytes_.size() - position_ < width) {
      truncated_ = true;
      return 0;
    }
    const std::uint64_t value = big_endian(bytes_.substr(position_, width));
    position_ += width;
    return value;
  }

  // The packet table's variable-length integers: seven bits a byte, the high bit set on every
  // byte but the last.
  std::uint64_t variable_number() {
    std::uint64_t value = 0;
    for (int used = 0; used < 9; ++used) {
      if (position_ >= bytes_.size()) break;
      const auto byte = static_cast<unsigned char>(bytes_[position_++]);
      value = value << 7 | (byte & 0x7F);
      if ((byte & 0x80) == 0) return value;
    }
    truncated_ = true;
    return 0;
  }

  bool truncated() const { return truncated_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  bool truncated_ = false;
};

CafCodec codec_of(std::uint64_t format_id) {
  switch (format_id) {
    case 0x6F707573:  // 'opus'
      return CafCodec::opus;
    case 0x61616320:  // 'aac '
    case 0x61616368:  // 'aach' (HE-AAC)
    case 0x6161636C:  // 'aacl' (AAC-LD)
    case 0x61616365:  // 'aace' (AAC-ELD)
      return CafCodec::aac;
    case 0x73616D72:  // 'samr' (AMR narrow band)
    case 0x73617762:  // 'sawb' (AMR wide band)
      return CafCodec::amr;
    default:
      return CafCodec::other;
  }
}

struct Chunks {
  std::string_view description;
  std::string_view packet_table;
  std::string_view magic_cookie;
  std::size_t data_offset = 0;  // of the first audio byte, past the edit count
  std::size_t data_size = 0;
  bool has_data = false;
};

std::expected<Chunks, CafError> find_chunks(std::string_view file) {
  constexpr std::size_t file_header_size = 8;
  constexpr std::size_t chunk_header_size = 12;
  if (file.size() < file_header_size || file.substr(0, 4) != "caff" ||
      big_endian(file.substr(4, 2)) != 1) {
    return Failure(CafError::not_caf);
  }
  Chunks chunks;
  std::size_t position = file_header_size;
  while (position < file.size()) {
    if (file.size() - position < chunk_header_size) return Failure(CafError::truncated);
    const std::string_view type = file.substr(position, 4);
    const auto declared = static_cast<std::int64_t>(big_endian(file.substr(position + 4, 8)));
    position += chunk_header_size;
    const std::size_t left = file.size() - position;
    // Only the audio data, the last chunk, may leave its size open (-1): it runs to the end.
    std::size_t size = left;
    if (declared >= 0) {
      if (static_cast<std::uint64_t>(declared) > left) return Failure(CafError::truncated);
      size = static_cast<std::size_t>(declared);
    } else if (type != "data") {
      return Failure(CafError::unsupported_layout);
    }
    const std::string_view body = file.substr(position, size);
    if (type == "desc") {
      chunks.description = body;
    } else if (type == "pakt") {
      chunks.packet_table = body;
    } else if (type == "kuki") {
      chunks.magic_cookie = body;
    } else if (type == "data") {
      constexpr std::size_t edit_count_size = 4;
      if (size < edit_count_size) return Failure(CafError::truncated);
      chunks.data_offset = position + edit_count_size;
      chunks.data_size = size - edit_count_size;
      chunks.has_data = true;
    }
    position += size;
  }
  if (chunks.description.empty() || !chunks.has_data) return Failure(CafError::truncated);
  return chunks;
}

}  // namespace

std::expected<CafAudio, CafError> read_caf(std::string_view file) {
  const auto chunks = find_chunks(file);
  if (!chunks) return Failure(chunks.error());
  CafAudio audio;
  ChunkReader description(chunks->description);
  audio.sample_rate = std::bit_cast<double>(description.number(8));
  audio.codec = codec_of(description.number(4));
  description.number(4);  // format flags
  const std::uint64_t bytes_per_packet = description.number(4);
  audio.frames_per_packet = static_cast<std::uint32_t>(description.number(4));
  audio.channels = static_cast<std::uint32_t>(description.number(4));
  if (description.truncated()) return Failure(CafError::truncated);
  // No recorder writes a rate outside these (768 kHz is the highest any interface offers); the
  // rest of the arithmetic relies on them, a rate near zero scaling frame counts past any integer.
  if (!(audio.sample_rate >= min_sample_rate && audio.sample_rate <= max_sample_rate) ||
      audio.channels == 0) {
    return Failure(CafError::unsupported_layout);
  }
  // Compressed voice is variable in size: its packets are listed in the packet table. A file of
  // fixed-size packets has none, and no codec met here needs one.
  if (bytes_per_packet != 0 || chunks->packet_table.empty()) {
    return Failure(CafError::unsupported_layout);
  }
  ChunkReader table(chunks->packet_table);
  const auto packet_count = static_cast<std::int64_t>(table.number(8));
  audio.valid_frames = static_cast<std::int64_t>(table.number(8));
  audio.priming_frames = static_cast<std::int32_t>(table.number(4));
  audio.remainder_frames = static_cast<std::int32_t>(table.number(4));
  if (table.truncated()) return Failure(CafError::truncated);
  if (packet_count < 0 || static_cast<std::uint64_t>(packet_count) > chunks->data_size ||
      audio.valid_frames < 0 || audio.priming_frames < 0 || audio.remainder_frames < 0) {
    return Failure(CafError::unsupported_layout);
  }
  audio.magic_cookie = chunks->magic_cookie;
  audio.packets.reserve(static_cast<std::size_t>(packet_count));
  std::size_t offset = chunks->data_offset;
  const std::size_t data_end = chunks->data_offset + chunks->data_size;
  // Frames the packets hold in all, of which the table's three counts are parts.
  std::uint64_t coded_frames = 0;
  for (std::int64_t n = 0; n < packet_count; ++n) {
    const std::uint64_t size = table.variable_number();
    // Packets of varying length in frames list that length too.
    const std::uint64_t frames =
        audio.frames_per_packet == 0 ? table.variable_number() : audio.frames_per_packet;
    if (table.truncated()) return Failure(CafError::truncated);
    if (size > data_end - offset) return Failure(CafError::truncated);
    if (frames > max_coded_frames - coded_frames) return Failure(CafError::unsupported_layout);
    coded_frames += frames;
    audio.packets.push_back({offset, static_cast<std::size_t>(size)});
    offset += static_cast<std::size_t>(size);
  }
  // What an encoder writes: the priming, the valid frames and the remainder together fill the
  // packets, no more. The valid frames are checked alone first, so that the sum cannot overflow.
  const auto valid = static_cast<std::uint64_t>(audio.valid_frames);
  const auto priming = static_cast<std::uint64_t>(audio.priming_frames);
  const auto remainder = static_cast<std::uint64_t>(audio.remainder_frames);
  if (valid > coded_frames || valid + priming + remainder > coded_frames) {
    return Failure(CafError::unsupported_layout);
  }
  return audio;
}

namespace {

// One descriptor of an MPEG-4 ES descriptor tree: its tag, then its size in one to four bytes
// of seven bits each, then its body.
struct Descriptor {
  unsigned tag = 0;
  std::string_view body;
  std::string_view rest;  // what follows it
};

std::optional<Descriptor> next_descriptor(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  Descriptor descriptor;
  descriptor.tag = static_cast<unsigned char>(bytes[0]);
  std::size_t size = 0;
  std::size_t position = 1;
  for (int used = 0;; ++used) {
    if (used == 4 || position >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[position++]);
    size = size << 7 | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  if (size > bytes.size() - position) return std::nullopt;
  descriptor.body = bytes.substr(position, size);
  descriptor.rest = bytes.substr(position + size);
  return descriptor;
}

// The first descriptor tagged `tag` among those that follow one another in `bytes`.
std::optional<Descriptor> find_descriptor(std::string_view bytes, unsigned tag) {
  for (auto descriptor = next_descriptor(bytes); descriptor;
       descriptor = next_descriptor(descriptor->rest)) {
    if (descriptor->tag == tag) return descriptor;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> aac_decoder_config(std::string_view magic_cookie) {
  constexpr unsigned es_tag = 0x03, decoder_config_tag = 0x04, decoder_specific_tag = 0x05;
  constexpr unsigned mpeg4_audio = 0x40;
  const auto es = find_descriptor(magic_cookie, es_tag);
  if (!es || es->body.size() < 3) return std::nullopt;
  // The stream's number, then flags announcing optional fields before the sub-descriptors.
  const auto flags = static_cast<unsigned char>(es->body[2]);
  std::size_t skipped = 3;
  if (flags & 0x80) skipped += 2;  // the stream it depends on
  if (flags & 0x40) {              // a URL, its length first
    if (es->body.size() <= skipped) return std::nullopt;
    skipped += 1 + static_cast<unsigned char>(es->body[skipped]);
  }
  if (flags & 0x20) skipped += 2;  // the clock reference stream
  if (skipped > es->body.size()) return std::nullopt;
  const auto config = find_descriptor(es->body.substr(skipped), decoder_config_tag);
  // Object type, stream type, buffer size and two bit rates come before the codec's own data.
  constexpr std::size_t config_fields = 13;
  if (!config || config->body.size() < config_fields ||
      static_cast<unsigned char>(config->body[0]) != mpeg4_audio) {
    return std::nullopt;
  }
  const auto specific = find_descriptor(config->body.substr(config_fields), decoder_specific_tag);
  if (!specific || specific->body.size() < 2) return std::nullopt;
  return std::string(specific->body);
}

std::uint32_t opus_packet_samples(std::string_view packet) {
  if (packet.empty()) return 0;
  const auto toc = static_cast<unsigned char>(packet[0]);
  const unsigned config = toc >> 3;
  // Frame lengths in 48 kHz samples: SILK-only 10/20/40/60 ms, hybrid 10/20 ms, CELT-only
  // 2.5/5/10/20 ms.
  std::uint32_t frame;
  if (config < 12) {
    static constexpr std::uint32_t silk[] = {480, 960, 1920, 2880};
    frame = silk[config % 4];
  } else if (config < 16) {
    frame = config % 2 == 0 ? 480 : 960;
  } else {
    static constexpr std::uint32_t celt[] = {120, 240, 480, 960};
    frame = celt[config % 4];
  }
  std::uint32_t frames;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (packet.size() < 2) return 0;
      frames = static_cast<unsigned char>(packet[1]) & 0x3F;
  }
  // No packet may last longer than 120 ms.
  return frames * frame <= 5760 ? frames * frame : 0;
}

namespace {

// The state of one logical Ogg stream, cleared with it.
struct OggStream {
  ogg_stream_state state;
  explicit OggStream(int serial) { ogg_stream_init(&state, serial); }
  ~OggStream() { ogg_stream_clear(&state); }
  OggStream(const OggStream&) = delete;
  OggStream& operator=(const OggStream&) = delete;
};

void append_little_endian(std::string& out, std::uint64_t value, int width) {
  for (int n = 0; n < width; ++n) out += static_cast<char>(value >> (8 * n) & 0xFF);
}

std::string identification_header(std::uint32_t channels, std::uint16_t pre_skip,
                                  std::uint32_t input_rate) {
  std::string header = "OpusHead";
  header += static_cast<char>(1);  // version
  header += static_cast<char>(channels);
  append_little_endian(header, pre_skip, 2);
  append_little_endian(header, input_rate, 4);
  append_little_endian(header, 0, 2);  // output gain
  header += static_cast<char>(0);      // mono or stereo: no channel mapping table
  return header;
}

std::string comment_header() {
  constexpr std::string_view vendor = "Parlivo";
  std::string header = "OpusTags";
  append_little_endian(header, vendor.size(), 4);
  header += vendor;
  append_little_endian(header, 0, 4);  // no comments
  return header;
}

void append_pages(std::string& out, OggStream& stream, bool flush) {
  ogg_page page;
  while (flush ? ogg_stream_flush(&stream.state, &page)
               : ogg_stream_pageout(&stream.state, &page)) {
    out.append(reinterpret_cast<const char*>(page.header),
               static_cast<std::size_t>(page.header_len));
    out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
  }
}

void put_packet(OggStream& stream, std::string_view bytes, std::int64_t position, bool first,
                bool last, std::int64_t number) {
  ogg_packet packet{};
  packet.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  packet.bytes = static_cast<long>(bytes.size());
  packet.b_o_s = first ? 1 : 0;
  packet.e_o_s = last ? 1 : 0;
  packet.granulepos = position;
  packet.packetno = number;
  ogg_stream_packetin(&stream.state, &packet);
}

}  // namespace

std::expected<std::string, CafError> caf_opus_to_ogg(std::string_view caf_file) {
  const auto audio = read_caf(caf_file);
  if (!audio) return Failure(audio.error());
  if (audio->codec != CafCodec::opus || audio->channels > 2 || audio->packets.empty()) {
    return Failure(CafError::unsupported_layout);
  }
  std::vector<std::uint32_t> durations;
  durations.reserve(audio->packets.size());
  std::int64_t total = 0;
  for (const auto& packet : audio->packets) {
    const std::uint32_t samples = opus_packet_samples(caf_file.substr(packet.offset, packet.size));
    if (samples == 0) return Failure(CafError::unsupported_layout);
    durations.push_back(samples);
    total += samples;
  }
  // Positions in an Ogg Opus stream count 48 kHz samples; the packet table counts frames at the
  // source's rate (voice is encoded at 24 kHz, for one).
  // read_caf bounds the rate and the frame counts, so these products stay far within 64 bits.
  const double to_48k = 48000.0 / audio->sample_rate;
  const auto pre_skip = static_cast<std::int64_t>(std::llround(audio->priming_frames * to_48k));
  // The identification header holds the pre-skip in 16 bits.
  if (pre_skip < 0 || pre_skip > std::numeric_limits<std::uint16_t>::max()) {
    return Failure(CafError::unsupported_layout);
  }
  // The packet table's valid frames end the stream before the encoder's padding.
  std::int64_t end = total;
  if (audio->valid_frames > 0) {
    end = std::min(
        total, pre_skip + static_cast<std::int64_t>(std::llround(audio->valid_frames * to_48k)));
  }

  std::string out;
  out.reserve(caf_file.size() + caf_file.size() / 16 + 256);
  OggStream stream(0x50617276);  // fixed, so that one source always gives the same file
  put_packet(stream,
             identification_header(audio->channels, static_cast<std::uint16_t>(pre_skip),
                                   static_cast<std::uint32_t>(std::lround(audio->sample_rate))),
             0, true, false, 0);
  append_pages(out, stream, true);
  put_packet(stream, comment_header(), 0, false, false, 1);
  append_pages(out, stream, true);
  std::int64_t position = 0;
  for (std::size_t n = 0; n < audio->packets.size(); ++n) {
    const bool last = n + 1 == audio->packets.size();
    position += durations[n];
    const std::int64_t granule = last ? std::max(end, position - durations[n]) : position;
    const auto& packet = audio->packets[n];
    put_packet(stream, caf_file.substr(packet.offset, packet.size), granule, false, last,
               static_cast<std::int64_t>(n) + 2);
    append_pages(out, stream, last);
  }
  return out;
}

}  // namespace parlivo::media
