#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlivo::media {

/// The audio codecs a Core Audio (CAF) file can hold that matter for voice messages.
enum class CafCodec { opus, aac, amr, other };

/// What the header chunks of a CAF file say about its audio, and where its packets are.
struct CafAudio {
  CafCodec codec = CafCodec::other;
  double sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t frames_per_packet = 0;
  std::int64_t valid_frames = -1;  ///< from the packet table; -1 when it gives none
  std::int32_t priming_frames = 0;
  std::int32_t remainder_frames = 0;
  /// The codec's own setup data, as the encoder left it (for AAC, an MPEG-4 ES descriptor).
  std::string magic_cookie;
  /// Each packet's [offset, offset + size) within the file.
  struct Packet {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<Packet> packets;
};

enum class CafError { not_caf, truncated, unsupported_layout };

/// Reads the chunks of a whole CAF file held in memory: the audio description, the packet
/// table and the extent of the audio data. Every packet is checked to lie within the data.
/// Headers no recorder writes are refused as unsupported_layout: a sample rate below 1 Hz or
/// above 768 kHz, negative frame counts, more than 2^40 frames in all, or priming, valid and
/// remainder frames that together exceed the frames of the packets.
std::expected<CafAudio, CafError> read_caf(std::string_view file);

/// Samples at 48 kHz that one Opus packet decodes to, from its table-of-contents byte; 0 for an
/// empty or malformed packet.
std::uint32_t opus_packet_samples(std::string_view packet);

/// Moves the Opus packets of a CAF file into an Ogg Opus stream without decoding them: the
/// identification header carries the source's channel count, sample rate and priming frames as
/// pre-skip, and the last page's position trims the encoder's padding as the packet table says.
/// Fails for a file that is not CAF, not Opus, or has more than two channels.
std::expected<std::string, CafError> caf_opus_to_ogg(std::string_view caf_file);

/// The AAC decoder configuration (the AudioSpecificConfig an MP4 file carries) inside a CAF
/// magic cookie, which holds it wrapped in an MPEG-4 ES descriptor; nothing when it has none.
std::optional<std::string> aac_decoder_config(std::string_view magic_cookie);

/// Whether this build can write MPEG-4 audio: when it cannot, AAC voice messages stay as they
/// are.
bool can_write_m4a();

/// Moves the AAC packets of a CAF file into an MPEG-4 audio file (.m4a) without decoding them:
/// the same decoder configuration, and an edit list that skips the priming frames and trims
/// the remainder, so that players start and stop where the source does. Fails for a file that
/// is not CAF or not AAC with a decoder configuration.
std::expected<std::string, CafError> caf_aac_to_m4a(std::string_view caf_file);

}  // namespace parlivo::media
