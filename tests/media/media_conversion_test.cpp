// Conversion of attachments for other devices: Opus voice messages moved from CAF into Ogg, AAC
// ones into MPEG-4 audio, HEIF photos turned into JPEG or PNG, through the units and through the
// command harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <libheif/heif.h>
#include <opus/opusfile.h>
#include <png.h>
#include <turbojpeg.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/common/c_ptr.hpp"
#include "core/media/photo.hpp"
#include "core/media/voice_message.hpp"
#include "platform/linux/media/av_io.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"
#include "tools/fixtures/heif_grid.hpp"

namespace parlivo::media {
namespace {

namespace fs = std::filesystem;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_fixture(std::string_view name) {
  std::ifstream in(fs::path(PARLIVO_SOURCE_DIR) / "tests/media/photo_and_voice" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The real voice message, encoded at 24 kHz: 151 packets of 20 ms (480 frames each), 156
// priming frames and 72,000 valid frames, that is 3 s or 144,000 samples at 48 kHz.
constexpr std::int64_t voice_valid_frames = 144000;

using OpusFile = c_ptr<OggOpusFile, op_free>;

struct OggOpusFacts {
  int channels = 0;
  unsigned pre_skip = 0;
  std::uint32_t input_rate = 0;
  std::int64_t samples = 0;  // as the stream declares them
  std::int64_t decoded = 0;  // as the decoder gives them
};

std::optional<OggOpusFacts> read_ogg_opus(const std::string& bytes) {
  int error = 0;
  const OpusFile file(
      op_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &error));
  if (!file) return std::nullopt;
  const OpusHead* head = op_head(file.get(), -1);
  OggOpusFacts facts{head->channel_count, head->pre_skip, head->input_sample_rate,
                     op_pcm_total(file.get(), -1), 0};
  std::vector<float> pcm(5760 * 2);
  for (int got;
       (got = op_read_float(file.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr)) != 0;) {
    if (got < 0) return std::nullopt;
    facts.decoded += got;
  }
  return facts;
}

TEST(VoiceMessage, OpusPacketsMoveIntoOggWithTheirTimingAndDuration) {
  const auto ogg = caf_opus_to_ogg(read_fixture("voice-opus.caf"));
  ASSERT_TRUE(ogg.has_value());
  const auto facts = read_ogg_opus(*ogg);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->channels, 1);
  EXPECT_EQ(facts->pre_skip, 312u);  // the usual encoder delay of Opus
  EXPECT_EQ(facts->input_rate, 24000u);
  EXPECT_EQ(facts->samples, voice_valid_frames);
  EXPECT_EQ(facts->decoded, voice_valid_frames);
}

// The real AAC voice message, from Apple's encoder at 44.1 kHz in stereo: 48 packets of 1,024
// frames, 2,112 priming frames, 700 remainder frames, so 46,340 valid frames.
constexpr std::int64_t aac_packets = 48;
constexpr std::int64_t aac_priming_frames = 2112;
constexpr std::int64_t aac_valid_frames = 46340;

// What a player's demuxer and decoder (libavformat's, libavcodec's) find in an MPEG-4 file.
struct M4aFacts {
  std::string container;
  int sample_rate = 0;
  int channels = 0;
  std::int64_t duration = 0;  // in samples, as the edit list presents them
  std::vector<std::string> packets;
  std::int64_t decoded = 0;  // samples the decoder gave, past those the demuxer marks skipped
};

struct MemoryReader {
  std::string_view bytes;
  std::size_t position = 0;
};

using Input = c_ptr<AVFormatContext, avformat_close_input>;
using Codec = c_ptr<AVCodecContext, avcodec_free_context>;
using Packet = c_ptr<AVPacket, av_packet_free>;
using Frame = c_ptr<AVFrame, av_frame_free>;

std::optional<M4aFacts> read_m4a(const std::string& bytes) {
  MemoryReader reader{bytes};
  constexpr int buffer_size = 4096;
  const AvIo io(avio_alloc_context(
      static_cast<unsigned char*>(av_malloc(buffer_size)), buffer_size, 0, &reader,
      [](void* opaque, std::uint8_t* buffer, int size) -> int {
        auto& in = *static_cast<MemoryReader*>(opaque);
        const auto count =
            std::min<std::size_t>(static_cast<std::size_t>(size), in.bytes.size() - in.position);
        if (count == 0) return AVERROR_EOF;
        std::memcpy(buffer, in.bytes.data() + in.position, count);
        in.position += count;
        return static_cast<int>(count);
      },
      nullptr,
      [](void* opaque, std::int64_t offset, int whence) -> std::int64_t {
        auto& in = *static_cast<MemoryReader*>(opaque);
        if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(in.bytes.size());
        const std::int64_t base = (whence & 3) == SEEK_CUR ? static_cast<std::int64_t>(in.position)
                                  : (whence & 3) == SEEK_END
                                      ? static_cast<std::int64_t>(in.bytes.size())
                                      : 0;
        in.position = static_cast<std::size_t>(base + offset);
        return base + offset;
      }));
  AVFormatContext* opened = avformat_alloc_context();
  opened->pb = io.get();
  if (avformat_open_input(&opened, nullptr, nullptr, nullptr) < 0) return std::nullopt;
  const Input input(opened);
  if (avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams != 1) {
    return std::nullopt;
  }
  const AVStream& stream = *input->streams[0];
  M4aFacts facts;
  facts.container = input->iformat->name;
  facts.sample_rate = stream.codecpar->sample_rate;
  facts.channels = stream.codecpar->ch_layout.nb_channels;
  facts.duration =
      av_rescale_q(stream.duration, stream.time_base, AVRational{1, facts.sample_rate});

  const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
  const Codec codec(avcodec_alloc_context3(decoder));
  if (avcodec_parameters_to_context(codec.get(), stream.codecpar) < 0 ||
      avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    return std::nullopt;
  }
  const Packet packet(av_packet_alloc());
  const Frame frame(av_frame_alloc());
  const auto drain = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) facts.decoded += frame->nb_samples;
  };
  while (av_read_frame(input.get(), packet.get()) == 0) {
    facts.packets.emplace_back(reinterpret_cast<const char*>(packet->data),
                               static_cast<std::size_t>(packet->size));
    if (avcodec_send_packet(codec.get(), packet.get()) < 0) return std::nullopt;
    drain();
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(codec.get(), nullptr);
  drain();
  return facts;
}

std::vector<std::string> caf_packets(const std::string& caf) {
  std::vector<std::string> packets;
  const auto audio = read_caf(caf);
  for (const auto& packet : audio.value().packets) {
    packets.push_back(caf.substr(packet.offset, packet.size));
  }
  return packets;
}

TEST(VoiceMessage, AacPacketsMoveIntoMpeg4AudioUnchangedWithTheirTiming) {
  const std::string caf = read_fixture("voice-aac.caf");
  const auto m4a = caf_aac_to_m4a(caf);
  ASSERT_TRUE(m4a.has_value());
  EXPECT_EQ(m4a->substr(4, 8), "ftypM4A ");
  const auto facts = read_m4a(*m4a);
  ASSERT_TRUE(facts.has_value());
  EXPECT_THAT(facts->container, HasSubstr("mp4"));
  EXPECT_EQ(facts->sample_rate, 44100);
  EXPECT_EQ(facts->channels, 2);
  EXPECT_EQ(facts->duration, aac_valid_frames);
  EXPECT_EQ(facts->packets.size(), static_cast<std::size_t>(aac_packets));
  EXPECT_TRUE(facts->packets == caf_packets(caf));
  // The decoder drops the priming; the end is the player's to trim, from the duration.
  EXPECT_EQ(facts->decoded, aac_packets * 1024 - aac_priming_frames);
}

// The real file with its audio description's format changed: the same layout, another codec.
std::string with_format(std::string caf, std::string_view format) {
  const auto description = caf.find("desc");
  caf.replace(description + 4 + 8 + 8, 4, format);
  return caf;
}

TEST(VoiceMessage, OnlyWholeOpusFilesConvert) {
  const std::string real = read_fixture("voice-opus.caf");
  const struct {
    std::string_view name;
    std::string file;
    std::optional<CafCodec> codec;  // nothing: not readable as CAF
  } cases[] = {
      {"AAC", with_format(real, "aac "), CafCodec::aac},
      {"AMR", with_format(real, "samr"), CafCodec::amr},
      {"cut in its audio data", real.substr(0, real.size() - 10), std::nullopt},
      {"cut in its header", real.substr(0, 40), std::nullopt},
      {"not CAF", "RIFF....WAVEfmt ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = read_caf(c.file);
    EXPECT_EQ(audio.has_value(), c.codec.has_value());
    if (audio && c.codec) {
      EXPECT_EQ(audio->codec, *c.codec);
    }
    EXPECT_FALSE(caf_opus_to_ogg(c.file).has_value());
  }
}

TEST(VoiceMessage, OnlyAacWithItsDecoderConfigurationConverts) {
  const std::string real = read_fixture("voice-aac.caf");
  const auto cookie = real.find("kuki");
  // The cookie's ES descriptor tag replaced: the decoder configuration cannot be found.
  std::string without_configuration = real;
  without_configuration[cookie + 12] = '\x7F';
  const struct {
    std::string_view name;
    std::string file;
  } cases[] = {
      {"Opus", read_fixture("voice-opus.caf")},
      {"AMR", with_format(real, "samr")},
      {"AAC without its decoder configuration", without_configuration},
      {"cut in its audio data", real.substr(0, real.size() - 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(caf_aac_to_m4a(c.file).has_value());
  }
  EXPECT_EQ(aac_decoder_config(read_caf(real).value().magic_cookie), std::string("\x12\x10", 2));
}

// The real file with the big-endian field at `offset` in the body of its chunk `type` replaced
// by `value`, `width` bytes wide.
std::string with_field(std::string caf, std::string_view type, std::size_t offset,
                       std::uint64_t value, std::size_t width) {
  const std::size_t at = caf.find(type) + 12 + offset;
  for (std::size_t n = 0; n < width; ++n) {
    caf[at + n] = static_cast<char>(value >> (8 * (width - 1 - n)) & 0xFF);
  }
  return caf;
}
std::string with_sample_rate(std::string caf, double rate) {
  return with_field(std::move(caf), "desc", 0, std::bit_cast<std::uint64_t>(rate), 8);
}
constexpr std::size_t valid_frames_field = 8, priming_frames_field = 16;

// A fuzzer's find: the audio at a rate of 1e-180 Hz scales the priming past any integer.
std::string opus_at_a_rate_near_zero() {
  return with_sample_rate(read_fixture("voice-opus.caf"), 1e-180);
}
// The MPEG-4 audio writer's find: more valid frames than any file holds.
std::string aac_with_endless_valid_frames() {
  return with_field(read_fixture("voice-aac.caf"), "pakt", valid_frames_field,
                    std::numeric_limits<std::int64_t>::max(), 8);
}

// Opus counts its pre-skip in 16 bits of 48 kHz samples: 33,000 priming frames at 24 kHz (valid
// frames shortened so that they all still fit the packets) are 66,000. The header reads; only
// the conversion fails.
std::string opus_with_a_priming_too_long() {
  return with_field(
      with_field(read_fixture("voice-opus.caf"), "pakt", priming_frames_field, 33000, 4), "pakt",
      valid_frames_field, 39000, 8);
}

TEST(VoiceMessage, HeadersNoRecorderWritesAreRefused) {
  const std::string opus = read_fixture("voice-opus.caf");
  const std::string aac = read_fixture("voice-aac.caf");
  // The real files: 151 packets of 480 frames (72,480), 48 packets of 1,024 (49,152).
  const struct {
    std::string_view name;
    std::string file;
  } cases[] = {
      {"a rate of 1e-180 Hz", opus_at_a_rate_near_zero()},
      {"a rate below 1 Hz", with_sample_rate(opus, 0.5)},
      {"a rate above 768 kHz", with_sample_rate(opus, 768001)},
      {"a rate that is no number", with_sample_rate(opus, std::nan(""))},
      {"an endless rate", with_sample_rate(aac, std::numeric_limits<double>::infinity())},
      {"valid frames of INT64_MAX", aac_with_endless_valid_frames()},
      {"negative valid frames", with_field(aac, "pakt", valid_frames_field, ~0ull, 8)},
      {"valid frames beyond the packets",
       with_field(aac, "pakt", valid_frames_field, 48 * 1024 + 1, 8)},
      {"priming beyond the packets' frames",
       with_field(aac, "pakt", priming_frames_field, 48 * 1024, 4)},
      {"negative priming", with_field(opus, "pakt", priming_frames_field, 0x80000000u, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = read_caf(c.file);
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), CafError::unsupported_layout);
    EXPECT_FALSE(caf_opus_to_ogg(c.file).has_value());
    EXPECT_FALSE(caf_aac_to_m4a(c.file).has_value());
  }
  // The packets' frames may all be counted, the priming longer than one packet (Apple's AAC
  // encoder primes 2,112 frames of 1,024-frame packets).
  EXPECT_TRUE(
      read_caf(with_field(aac, "pakt", valid_frames_field, 48 * 1024 - 2112 - 700, 8)).has_value());
  const std::string long_priming = opus_with_a_priming_too_long();
  EXPECT_TRUE(read_caf(long_priming).has_value());
  EXPECT_FALSE(caf_opus_to_ogg(long_priming).has_value());
}

TEST(VoiceMessage, PacketDurationsComeFromTheirFirstByte) {
  const struct {
    std::string packet;
    std::uint32_t samples;
  } cases[] = {
      {std::string(1, '\x08'), 960},       // SILK 20 ms, one frame
      {std::string(1, '\xF8'), 960},       // CELT 20 ms, one frame
      {std::string(1, '\x79'), 1920},      // hybrid 20 ms, two frames
      {std::string("\x03\x03", 2), 1440},  // SILK 10 ms, three frames (code 3)
      {std::string("\x1B\x3F", 2), 0},     // 63 frames of 60 ms: longer than allowed
      {std::string(1, '\x03'), 0},         // code 3 without its frame count
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opus_packet_samples(c.packet), c.samples) << c.packet.size();
}

// --- HEIF images made with libheif's encoder -------------------------------------------------

struct HeifImage {
  int width = 64;
  int height = 32;
  bool alpha = false;
  heif_orientation orientation = heif_orientation_normal;
  std::string exif{};  // TIFF structure
  std::string icc_profile{};
};

using HeifContext = c_ptr<heif_context, heif_context_free>;
using HeifPicture = c_ptr<heif_image, heif_image_release>;
using HeifEncoder = c_ptr<heif_encoder, heif_encoder_release>;
using HeifHandle = c_ptr<heif_image_handle, heif_image_handle_release>;
using HeifEncodingOptions = c_ptr<heif_encoding_options, heif_encoding_options_free>;

// Left half red, right half blue; with alpha, the right half transparent.
std::string encode_heif(const HeifImage& spec) {
#ifdef __SANITIZE_ADDRESS__
  // x265 3.5 loses one parameter set per encoder it opens, however the encoder is released
  // (tests/sanitizers/lsan.supp); everything made here is released all the same.
  const __lsan::ScopedDisabler x265_leaks_its_parameters;
#endif
  const HeifContext context(heif_context_alloc());
  heif_image* raw = nullptr;
  heif_image_create(spec.width, spec.height, heif_colorspace_RGB,
                    spec.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw);
  const HeifPicture image(raw);
  heif_image_add_plane(image.get(), heif_channel_interleaved, spec.width, spec.height, 8);
  int stride = 0;
  std::uint8_t* pixels = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  const int channels = spec.alpha ? 4 : 3;
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      std::uint8_t* pixel = pixels + y * stride + x * channels;
      const bool left = x < spec.width / 2;
      pixel[0] = left ? 255 : 0;
      pixel[1] = 0;
      pixel[2] = left ? 0 : 255;
      if (spec.alpha) pixel[3] = left ? 255 : 0;
    }
  }
  if (!spec.icc_profile.empty()) {
    heif_image_set_raw_color_profile(image.get(), "prof", spec.icc_profile.data(),
                                     spec.icc_profile.size());
  }
  heif_encoder* raw_encoder = nullptr;
  heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder);
  const HeifEncoder encoder(raw_encoder);
  heif_encoder_set_lossy_quality(encoder.get(), 95);
  const HeifEncodingOptions options(heif_encoding_options_alloc());
  options->image_orientation = spec.orientation;
  heif_image_handle* raw_handle = nullptr;
  heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &raw_handle);
  const HeifHandle handle(raw_handle);
  if (!spec.exif.empty()) {
    heif_context_add_exif_metadata(context.get(), handle.get(), spec.exif.data(),
                                   static_cast<int>(spec.exif.size()));
  }
  std::string out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
  };
  heif_context_write(context.get(), &writer, &out);
  return out;
}

// A big-endian TIFF structure with two tags in its first directory: the orientation (6: turn
// 90° clockwise to display) and the date the picture was taken.
constexpr std::string_view capture_date = "2023:07:14 18:30:05";
std::string exif_turned_clockwise() {
  std::string tiff("MM\0*\0\0\0\x08", 8);
  tiff += std::string("\0\x02", 2);                               // two entries
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12);  // Orientation = 6
  tiff += std::string("\x01\x32\0\x02\0\0\0\x14\0\0\0\x26", 12);  // DateTime at 38
  tiff += std::string("\0\0\0\0", 4);                             // no next directory
  tiff += capture_date;
  tiff += '\0';
  return tiff;
}

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<std::uint8_t, 3> at(int x, int y) const {
    const auto* pixel = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
    return {pixel[0], pixel[1], pixel[2]};
  }
};

using Decompressor = c_ptr<void, tjDestroy>;

std::optional<DecodedJpeg> decode_jpeg(const std::string& bytes) {
  const Decompressor decompressor(tjInitDecompress());
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  DecodedJpeg jpeg;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decompressor.get(), data, bytes.size(), &jpeg.width, &jpeg.height,
                          &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  jpeg.rgb.resize(static_cast<std::size_t>(jpeg.width * jpeg.height * 3));
  if (tjDecompress2(decompressor.get(), data, bytes.size(), jpeg.rgb.data(), jpeg.width, 0,
                    jpeg.height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return jpeg;
}

struct PngFacts {
  int width = 0;
  int height = 0;
  bool has_transparent_pixel = false;
};

std::optional<PngFacts> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  PngFacts facts{static_cast<int>(image.width), static_cast<int>(image.height), false};
  for (std::size_t n = 3; n < pixels.size(); n += 4) facts.has_transparent_pixel |= pixels[n] == 0;
  return facts;
}

// The share of a band of rows whose pixels are dark (the ink of a drawing on paper).
double dark_share(const DecodedJpeg& jpeg, int first_row, int end_row) {
  std::int64_t dark = 0;
  for (int y = first_row; y < end_row; ++y) {
    for (int x = 0; x < jpeg.width; ++x) {
      const auto pixel = jpeg.at(x, y);
      dark += pixel[0] + pixel[1] + pixel[2] < 3 * 80;
    }
  }
  return static_cast<double>(dark) / (static_cast<double>(end_row - first_row) * jpeg.width);
}

bool is_red(std::array<std::uint8_t, 3> pixel) {
  return pixel[0] > 200 && pixel[1] < 60 && pixel[2] < 60;
}
bool is_blue(std::array<std::uint8_t, 3> pixel) {
  return pixel[0] < 60 && pixel[1] < 60 && pixel[2] > 200;
}

// A HEIF file whose container reads well but whose coded picture does not decode: the first
// unit of its data claims a length far past the file's end.
std::string with_broken_pixels(std::string heif) {
  heif[heif.find("mdat") + 4] = '\x7F';
  return heif;
}

TEST(PhotoPlan, OnlyPhotosOfASizeACameraTakesAreDecoded) {
  const struct {
    std::uint64_t width, height, file_size;
    bool decoded;
  } sizes[] = {
      {4032, 3024, 1'500'000, true},      // an iPhone's 12 megapixels
      {16384, 12207, 90'000'000, true},   // just below 200 megapixels
      {16384, 12208, 90'000'000, false},  // just above
      {8192, 8192, 67'109, true},         // 999.99 pixels a byte
      {8192, 8192, 67'108, false},        // 1,000.01
      {8192, 8192, 1'140, false},         // the grid of 16 × 16 tiles naming one
      {std::uint64_t{1} << 32, 1, 1'000'000'000, false},
      {0, 3024, 1'500'000, false},
  };
  for (const auto& size : sizes) {
    EXPECT_EQ(is_camera_photo_size(size.width, size.height, size.file_size), size.decoded)
        << size.width << " × " << size.height << " in " << size.file_size << " bytes";
  }
  const auto iphone_photo = photo_conversion_target(read_fixture("iphone-arrow.heic"));
  ASSERT_TRUE(iphone_photo.has_value());
  EXPECT_EQ(iphone_photo->pixels, 4032u * 3024u);
  EXPECT_EQ(iphone_photo->format, PhotoFormat::jpeg);
  for (const int tiles : {16, 32, 63}) {
    EXPECT_FALSE(photo_conversion_target(fixtures::heif_grid_bomb(tiles)).has_value()) << tiles;
  }
}

// --- one conversation of every kind of attachment, exported through the harness -------------

constexpr std::string_view attachments_folder = "~/Library/Messages/Attachments/";

class MediaConversionExport : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string icc = "profil de couleur d’essai";
    sources = {
        {"IMG_0001.HEIC", encode_heif({.orientation = heif_orientation_rotate_90_cw,
                                       .exif = exif_turned_clockwise(),
                                       .icc_profile = icc})},
        {"Autocollant.heic", encode_heif({.alpha = true})},
        {"Audio Message.caf", read_fixture("voice-opus.caf")},
        {"Ancien message.caf", with_format(read_fixture("voice-aac.caf"), "samr")},
        {"Message AAC.caf", read_fixture("voice-aac.caf")},
        {"IMG_0002.HEIC", "ftypheic mais rien de décodable"},
        {"IMG_0001.jpg", "une photo déjà en JPEG"},
        {"IMG_0003.HEIC", with_broken_pixels(encode_heif({}))},
        {"IMG_0004.HEIC", read_fixture("iphone-arrow.heic")},
    };
    write_home();
  }

  // One message from Léa for each of `sources`, then two link previews.
  void write_home() {
    fixtures::FixtureHome fixture(home.path());
    const auto lea = fixture.add_handle("+33 6 12 34 56 78");
    const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    std::int64_t second = 0;
    for (const auto& [name, content] : sources) {
      fixture.add_message(chat,
                          {.date = fixtures::nanoseconds_since_2001(2024, 3, 5, 13, 7, ++second),
                           .handle = lea,
                           // Each in a folder of its own, as Messages stores them: two
                           // attachments may carry one name.
                           .attachments = {{.filename = std::string(attachments_folder) +
                                                        std::to_string(second) + "/" + name,
                                            .transfer_name = name,
                                            .content = content}}});
    }
    fixture.add_message(chat, {.text = "https://exemple.fr/article",
                               .storage = fixtures::TextStorage::text_column,
                               .date = fixtures::nanoseconds_since_2001(2024, 3, 5, 13, 8, 0),
                               .handle = lea,
                               .attachments = {{.filename = std::string(attachments_folder) +
                                                            "ABCD.pluginPayloadAttachment",
                                                .transfer_name = "ABCD.pluginPayloadAttachment",
                                                .content = "bplist00 aperçu du lien"}}});
    // A payload known only by its type: stored under a name without the extension.
    fixture.add_message(chat,
                        {.text = "https://exemple.fr/autre",
                         .storage = fixtures::TextStorage::text_column,
                         .date = fixtures::nanoseconds_since_2001(2024, 3, 5, 13, 9, 0),
                         .handle = lea,
                         .attachments = {{.filename = std::string(attachments_folder) + "EFGH",
                                          .transfer_name = "EFGH",
                                          .uti = "dyn.age81a5dzq7y066dbtf0g82peqf4hk2pdrb00n5xy",
                                          .content = "bplist00 autre aperçu"}}});
    fixture.write();
  }

  // Exports the conversation through `invoke`; the archive's media, by name.
  std::map<std::string, std::string> export_media(
      std::optional<bool> convert,
      const fs::path& invoke = fs::path(PARLIVO_BINARY_DIR) / "parlivo-invoke") {
    nlohmann::json arguments = {{"conversationId", "1"},
                                {"conversationName", "Léa"},
                                {"selfName", "Moi"},
                                {"outputDirectory", output.path().string()}};
    if (convert) arguments["convertMedia"] = *convert;
    const auto result =
        run_command("env HOME=" + quoted(home.path().string()) + " TZ=UTC " +
                    quoted(invoke.string()) + " export_conversation " + quoted(arguments.dump()));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    archive = output.path() / "Parlivo — Léa.zip";
    std::map<std::string, std::string> media;
    std::istringstream names(run_command("unzip -Z1 " + quoted(archive.string())).output);
    const std::string prefix = "Parlivo — Léa/Médias/";
    for (std::string entry; std::getline(names, entry);) {
      if (!entry.starts_with(prefix) || entry.size() == prefix.size()) continue;
      media[entry.substr(prefix.size())] = unzipped(entry);
    }
    transcript = unzipped("Parlivo — Léa/_chat.txt");
    return media;
  }

  std::string unzipped(const std::string& entry) const {
    return run_command("unzip -p " + quoted(archive.string()) + " " + quoted(entry)).output;
  }

  ScratchFolder home;
  ScratchFolder output;
  std::vector<std::pair<std::string, std::string>> sources;
  fs::path archive;
  std::string transcript;
};

TEST_F(MediaConversionExport, ConvertsWhatOtherDevicesCannotOpenAndCopiesTheRest) {
  const auto media = export_media(true);
  const auto file = [&](const std::string& name) {
    const auto found = media.find(name);
    return found == media.end() ? std::string() : found->second;
  };
  std::set<std::string> names;
  for (const auto& [name, content] : media) names.insert(name);
  // The converted photo keeps its stem, then gives way to the JPEG that was already there.
  EXPECT_EQ(names, (std::set<std::string>{"IMG_0001.jpg", "Autocollant.png", "Audio Message.opus",
                                          "Ancien message.caf", "Message AAC.m4a", "IMG_0002.HEIC",
                                          "IMG_0003.HEIC", "IMG_0004.jpg", "IMG_0001 (2).jpg"}));

  const auto photo = decode_jpeg(file("IMG_0001.jpg"));
  ASSERT_TRUE(photo.has_value());
  // Turned upright: 64 × 32 stored, shown 32 × 64 with the left (red) half on top.
  EXPECT_EQ(photo->width, 32);
  EXPECT_EQ(photo->height, 64);
  EXPECT_TRUE(is_red(photo->at(16, 8)));
  EXPECT_TRUE(is_blue(photo->at(16, 56)));
  EXPECT_THAT(file("IMG_0001.jpg"), HasSubstr(std::string(capture_date)));
  EXPECT_THAT(file("IMG_0001.jpg"), HasSubstr("profil de couleur d’essai"));
  // Orientation 1 now: the pixels are already upright.
  EXPECT_THAT(file("IMG_0001.jpg"), HasSubstr(std::string("\x01\x12\0\x03\0\0\0\x01\0\x01", 10)));

  // A real iPhone photo: a grid of 512-pixel tiles stored sideways (4032 × 3024, rotated by its
  // container, orientation 6 in its Exif), showing an arrow drawn on paper that points up.
  const auto iphone_photo = decode_jpeg(file("IMG_0004.jpg"));
  ASSERT_TRUE(iphone_photo.has_value());
  EXPECT_EQ(iphone_photo->width, 3024);
  EXPECT_EQ(iphone_photo->height, 4032);
  // Upright, its tip is in the top quarter and the bottom fifth is blank paper; turned the
  // other way, the ink would be at the bottom.
  EXPECT_GT(dark_share(*iphone_photo, 0, 4032 / 4), 0.01);
  EXPECT_LT(dark_share(*iphone_photo, 4032 * 4 / 5, 4032), 0.001);
  EXPECT_THAT(file("IMG_0004.jpg"), HasSubstr("2018:07:31 14:52:07"));
  EXPECT_THAT(file("IMG_0004.jpg"), HasSubstr(std::string("\x01\x12\0\x03\0\0\0\x01\0\x01", 10)));
  EXPECT_THAT(transcript, HasSubstr("Médias/IMG_0004.jpg"));

  const auto sticker = decode_png(file("Autocollant.png"));
  ASSERT_TRUE(sticker.has_value());
  EXPECT_EQ(sticker->width, 64);
  EXPECT_EQ(sticker->height, 32);
  EXPECT_TRUE(sticker->has_transparent_pixel);

  const auto voice = read_ogg_opus(file("Audio Message.opus"));
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(voice->decoded, voice_valid_frames);
  const auto aac_voice = read_m4a(file("Message AAC.m4a"));
  ASSERT_TRUE(aac_voice.has_value());
  EXPECT_EQ(aac_voice->duration, aac_valid_frames);
  EXPECT_TRUE(aac_voice->packets == caf_packets(sources[4].second));

  EXPECT_EQ(file("Ancien message.caf"), sources[3].second);
  EXPECT_EQ(file("IMG_0002.HEIC"), sources[5].second);
  EXPECT_EQ(file("IMG_0001 (2).jpg"), sources[6].second);
  // Its pixels failing only once the archive is being written: the photo is there as it was,
  // under its own name and extension, which the transcript names.
  EXPECT_EQ(file("IMG_0003.HEIC"), sources[7].second);
  EXPECT_THAT(transcript, HasSubstr("Médias/IMG_0003.HEIC"));
  EXPECT_THAT(transcript, Not(HasSubstr("IMG_0003.jpg")));

  EXPECT_THAT(transcript, HasSubstr("Médias/IMG_0001.jpg"));
  EXPECT_THAT(transcript, HasSubstr("Médias/Audio Message.opus"));
  EXPECT_THAT(transcript, HasSubstr("Médias/Message AAC.m4a"));
  EXPECT_THAT(transcript, HasSubstr("https://exemple.fr/article"));
  EXPECT_THAT(transcript, HasSubstr("https://exemple.fr/autre"));
  EXPECT_THAT(transcript, Not(HasSubstr("pluginPayloadAttachment")));
  EXPECT_THAT(transcript, Not(HasSubstr("EFGH")));
}

// Files that lie about themselves or would explode once decoded, beside one photo that converts.
class HostileMediaExport : public MediaConversionExport {
 protected:
  void SetUp() override {}
};

TEST_F(HostileMediaExport, WhatDoesNotConvertIsCopiedAsItIsUnderItsOwnName) {
  const struct {
    std::string name;
    std::string contents;
  } cases[] = {
      // Grids whose tiles all name one coded tile: 1.1 KB for 8192² pixels (60,000 a byte),
      // 2.6 KB for 16384², 8.5 KB for 32256² (1 billion pixels, 3 GB decoded).
      {"Bombe 8192.HEIC", fixtures::heif_grid_bomb(16)},
      {"Bombe 16384.HEIC", fixtures::heif_grid_bomb(32)},
      {"Bombe 32256.HEIC", fixtures::heif_grid_bomb(63)},
      // Its container reads, its pixels fail only once the archive is being written.
      {"Indécodable.HEIC", with_broken_pixels(encode_heif({}))},
      // Under a name another file, copied as it is, already has: it gives way with a number.
      {"Doublon.HEIC", "ftypheic mais rien de décodable"},
      {"Doublon (2).HEIC", with_broken_pixels(encode_heif({.width = 32}))},
      {"Fréquence infime.caf", opus_at_a_rate_near_zero()},
      {"Trames sans fin.caf", aac_with_endless_valid_frames()},
      // Read whole at first; its conversion fails once the archive is being written.
      {"Amorce trop longue.caf", opus_with_a_priming_too_long()},
  };
  sources.clear();
  for (const auto& c : cases) {
    // The second "Doublon" asks for the same name as the first.
    sources.emplace_back(c.name == "Doublon (2).HEIC" ? "Doublon.HEIC" : c.name, c.contents);
  }
  sources.emplace_back("IMG_0001.HEIC", encode_heif({}));
  write_home();

  const auto media = export_media(true);
  std::set<std::string> names;
  for (const auto& [name, contents] : media) names.insert(name);
  std::set<std::string> expected_names{"IMG_0001.jpg"};
  for (const auto& c : cases) expected_names.insert(c.name);
  EXPECT_EQ(names, expected_names);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(media.contains(c.name) && media.at(c.name) == c.contents);
    EXPECT_THAT(transcript, HasSubstr("Médias/" + c.name));
  }
  EXPECT_TRUE(decode_jpeg(media.at("IMG_0001.jpg")).has_value());
  EXPECT_THAT(transcript, Not(HasSubstr("Indécodable.jpg")));
  EXPECT_THAT(transcript, Not(HasSubstr("Bombe 8192.jpg")));
}

TEST_F(MediaConversionExport, WithoutTheOptionCopiesEveryFileAsItIsButThePreviews) {
  for (const std::optional<bool> convert : {std::optional<bool>(), std::optional<bool>(false)}) {
    SCOPED_TRACE(convert ? "convertMedia false" : "convertMedia absent");
    const std::map<std::string, std::string> expected(sources.begin(), sources.end());
    EXPECT_EQ(export_media(convert), expected);
    EXPECT_THAT(transcript, HasSubstr("https://exemple.fr/article"));
    EXPECT_THAT(transcript, Not(HasSubstr("pluginPayloadAttachment")));
    EXPECT_THAT(transcript, Not(HasSubstr("EFGH")));
    fs::remove(archive);
  }
}

TEST_F(MediaConversionExport, WithoutTheModulesBesideItCopiesPhotosAndAacVoiceAsTheyAre) {
  // The photo converter and the MPEG-4 audio writer are loaded from the executable's folder:
  // a copy of it alone must still export everything, converting only what needs no module.
  const ScratchFolder alone;
  const fs::path invoke = alone.path() / "parlivo-invoke";
  fs::copy_file(fs::path(PARLIVO_BINARY_DIR) / "parlivo-invoke", invoke);
  std::map<std::string, std::string> expected(sources.begin(), sources.end());
  expected.erase("Audio Message.caf");
  const auto media = export_media(true, invoke);
  ASSERT_TRUE(media.contains("Audio Message.opus"));
  EXPECT_TRUE(read_ogg_opus(media.at("Audio Message.opus")).has_value());
  auto copied = media;
  copied.erase("Audio Message.opus");
  EXPECT_EQ(copied, expected);
  EXPECT_THAT(transcript, HasSubstr("Médias/IMG_0001.HEIC"));
  EXPECT_THAT(transcript, HasSubstr("Médias/Message AAC.caf"));
}

TEST_F(MediaConversionExport, RefusesAnOptionThatIsNotABoolean) {
  const nlohmann::json arguments = {{"conversationId", "1"},
                                    {"conversationName", "Léa"},
                                    {"selfName", "Moi"},
                                    {"outputDirectory", output.path().string()},
                                    {"convertMedia", "oui"}};
  const auto result = run_command("env HOME=" + quoted(home.path().string()) + " " +
                                  quoted(std::string(PARLIVO_BINARY_DIR) + "/parlivo-invoke") +
                                  " export_conversation " + quoted(arguments.dump()));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(result.output, nullptr, false),
            (nlohmann::json{{"error",
                             "Argument invalide pour la commande export_conversation : "
                             "convertMedia doit être un booléen"}}));
  EXPECT_TRUE(fs::is_empty(output.path()));
}

}  // namespace
}  // namespace parlivo::media
