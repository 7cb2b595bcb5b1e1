// Movies from an iPhone moved from QuickTime into MPEG-4, checked with the demuxer a receiving
// device would use (libavformat's), through the remuxer and through the command harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}
#include <fcntl.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/c_ptr.hpp"
#include "core/common/file_descriptor.hpp"
#include "core/export/conversion_queue.hpp"
#include "core/export/video_conversion.hpp"
#include "core/media/media_conversion.hpp"
#include "core/media/video.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::media {
namespace {

namespace fs = std::filesystem;
// The conversions are checked through the export that runs them.
using exports::conversion_failed;
using exports::convert_opened_video;
using exports::ConvertedMedia;
using exports::MediaFile;
using exports::MessagesFolder;
using exports::open_collected_file;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using ::testing::HasSubstr;

fs::path sample_path(std::string_view name) {
  return fs::path(PARLIVO_SOURCE_DIR) / "tests/media/video" / name;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a player's demuxer finds in one audio or video stream.
struct StreamFacts {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::string tag;  // the sample entry's four characters
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  double duration = 0;               // seconds
  std::optional<double> rotation;    // degrees, from the display matrix
  std::vector<std::string> packets;  // every packet's bytes, in order
  std::string creation_time;
  friend bool operator==(const StreamFacts&, const StreamFacts&) = default;
};

struct MovieFacts {
  std::string brand;
  double duration = 0;  // seconds
  std::map<std::string, std::string> tags;
  std::vector<StreamFacts> streams;  // audio and video only
};

using Input = c_ptr<AVFormatContext, avformat_close_input>;
using Packet = c_ptr<AVPacket, av_packet_free>;

std::string tag_text(unsigned tag) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((tag >> shift) & 0xFF);
  return text;
}

std::string tag_of(const AVDictionary* tags, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
  return entry == nullptr ? std::string() : std::string(entry->value);
}

std::optional<MovieFacts> probe(const fs::path& path) {
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  const Input input(opened);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  MovieFacts facts;
  facts.brand = tag_of(input->metadata, "major_brand");
  facts.duration = static_cast<double>(input->duration) / AV_TIME_BASE;
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(input->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    facts.tags[tag->key] = tag->value;
  }
  std::map<int, std::size_t> slot;  // stream index → place in facts.streams
  for (unsigned n = 0; n < input->nb_streams; ++n) {
    const AVStream& stream = *input->streams[n];
    const AVCodecParameters& codec = *stream.codecpar;
    if (codec.codec_type != AVMEDIA_TYPE_VIDEO && codec.codec_type != AVMEDIA_TYPE_AUDIO) continue;
    StreamFacts info{.type = codec.codec_type,
                     .codec = codec.codec_id,
                     .tag = tag_text(codec.codec_tag),
                     .width = codec.width,
                     .height = codec.height,
                     .sample_rate = codec.sample_rate,
                     .duration = static_cast<double>(stream.duration) * av_q2d(stream.time_base),
                     .rotation = std::nullopt,
                     .packets = {},
                     .creation_time = tag_of(stream.metadata, "creation_time")};
    std::size_t size = 0;
    if (const auto* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size)) {
      info.rotation = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    }
    slot[static_cast<int>(n)] = facts.streams.size();
    facts.streams.push_back(std::move(info));
  }
  const Packet packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) == 0) {
    if (const auto found = slot.find(packet->stream_index); found != slot.end()) {
      facts.streams[found->second].packets.emplace_back(reinterpret_cast<const char*>(packet->data),
                                                        static_cast<std::size_t>(packet->size));
    }
    av_packet_unref(packet.get());
  }
  return facts;
}

FileDescriptor open_for_reading(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::uint64_t size_of(const fs::path& path) {
  return static_cast<std::uint64_t>(fs::file_size(path));
}

// The remuxed file, copied out of its nameless scratch file for the demuxer to open by path.
std::optional<std::string> remux(const fs::path& movie, const fs::path& scratch) {
  const FileDescriptor source = open_for_reading(movie);
  const FileDescriptor folder(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto remuxed = remux_to_mp4(source.get(), size_of(movie), folder.get(), [] { return false; });
  if (!remuxed) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(remuxed->size), '\0');
  if (::pread(remuxed->fd.get(), bytes.data(), bytes.size(), 0) !=
      static_cast<ssize_t>(bytes.size())) {
    return std::nullopt;
  }
  return bytes;
}

struct RealMovie {
  std::string_view file;
  AVCodecID video_codec;
  std::string_view video_tag;
  double rotation;  // degrees, as libavformat reads the display matrix
};

// Real iPhone recordings (tests/media/video/README.md), each filmed upright, so that its picture
// is stored sideways and turned by its display matrix.
constexpr RealMovie real_movies[] = {
    {"iphone4s-h264-rotated.mov", AV_CODEC_ID_H264, "avc1", -90},
    {"iphone6-h264-gps.mov", AV_CODEC_ID_H264, "avc1", -90},
};

// Remuxes the movie at `path` and reads both files back: the same audio and video streams,
// packet for packet, the same duration, rotation and creation date, in an MPEG-4 file.
void expect_moved_unchanged(const fs::path& path, AVCodecID video_codec, std::string_view video_tag,
                            double rotation, bool with_audio) {
  const FileDescriptor source = open_for_reading(path);
  ASSERT_TRUE(can_remux_to_mp4(source.get(), size_of(path)));
  const auto before = probe(path);
  ASSERT_TRUE(before.has_value());

  const ScratchFolder scratch;
  const auto mp4 = remux(path, scratch.path());
  ASSERT_TRUE(mp4.has_value());
  // The scratch file had no name: nothing is left in the folder once it is closed.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  const fs::path out = scratch.path() / "out.mp4";
  write_file(out, *mp4);
  const auto after = probe(out);
  ASSERT_TRUE(after.has_value());

  EXPECT_EQ(before->brand, "qt  ");
  EXPECT_EQ(after->brand, "isom");
  EXPECT_EQ(after->streams, before->streams);
  EXPECT_NEAR(after->duration, before->duration, 0.001);
  const auto video = std::ranges::find(after->streams, AVMEDIA_TYPE_VIDEO, &StreamFacts::type);
  ASSERT_NE(video, after->streams.end());
  EXPECT_EQ(video->codec, video_codec);
  EXPECT_EQ(video->tag, video_tag);
  EXPECT_EQ(video->rotation, rotation);
  EXPECT_EQ(std::ranges::any_of(after->streams,
                                [](const StreamFacts& stream) {
                                  return stream.type == AVMEDIA_TYPE_AUDIO &&
                                         !stream.packets.empty();
                                }),
            with_audio);
  // The creation date in UTC in the container, and as the phone wrote it, with its time zone.
  for (const char* tag : {"creation_time", "com.apple.quicktime.creationdate"}) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(before->tags.contains(tag));
    EXPECT_EQ(after->tags.at(tag), before->tags.at(tag));
  }
}

TEST(VideoRemux, RealIphoneMoviesKeepTheirStreamsDurationRotationAndDate) {
  for (const auto& movie : real_movies) {
    SCOPED_TRACE(movie.file);
    expect_moved_unchanged(sample_path(movie.file), movie.video_codec, movie.video_tag,
                           movie.rotation, true);
  }
}

// The file the output writes to is closed before the context is freed.
void close_output(AVFormatContext* context) {
  avio_closep(&context->pb);
  avformat_free_context(context);
}

using Codec = c_ptr<AVCodecContext, avcodec_free_context>;
using Frame = c_ptr<AVFrame, av_frame_free>;
using Output = c_ptr<AVFormatContext, close_output>;

// An HEVC movie laid out as an iPhone writes one ("hvc1", turned by its display matrix, the
// phone's creation date with its time zone), its 30 frames encoded here with x265, B-frames
// included: no phone's HEVC movie small enough to keep was found in a public repository.
void write_hevc_movie(const fs::path& path) {
#if defined(__SANITIZE_ADDRESS__)
  // x265 keeps about a kilobyte of every encoder it opens after libavcodec closes it; that is the
  // encoder of this fixture, no part of what is tested, and never reported.
  const __lsan::ScopedDisabler x265_leaks_its_encoder;
#endif
  const AVCodec* x265 = avcodec_find_encoder_by_name("libx265");
  ASSERT_NE(x265, nullptr);
  const Codec encoder(avcodec_alloc_context3(x265));
  encoder->width = 64;
  encoder->height = 48;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, 600};
  encoder->framerate = AVRational{30, 1};
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "x265-params", "log-level=none:bframes=2", 0);
  const int opened = avcodec_open2(encoder.get(), x265, &options);
  av_dict_free(&options);
  ASSERT_GE(opened, 0);

  AVFormatContext* allocated = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&allocated, nullptr, "mov", path.c_str()), 0);
  const Output output(allocated);
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, encoder.get()), 0);
  stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  stream->time_base = encoder->time_base;
  auto* matrix = reinterpret_cast<std::int32_t*>(
      av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
  av_display_rotation_set(matrix, 90);
  av_dict_set(&output->metadata, "creation_time", "2023-03-05T23:19:22.000000Z", 0);
  av_dict_set(&output->metadata, "com.apple.quicktime.creationdate", "2023-03-05T16:19:22-0700", 0);
  av_dict_set(&output->metadata, "com.apple.quicktime.make", "Apple", 0);
  ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  av_dict_set(&options, "movflags", "use_metadata_tags", 0);
  const int header = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  ASSERT_GE(header, 0);

  const Frame frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = encoder->width;
  frame->height = encoder->height;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  const Packet packet(av_packet_alloc());
  const auto drain = [&] {
    while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
      packet->duration = 20;  // what a phone writes for each frame, the last one included
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(output.get(), packet.get());
    }
  };
  for (int n = 0; n < 30; ++n) {
    ASSERT_GE(av_frame_make_writable(frame.get()), 0);
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? frame->height : frame->height / 2;
      for (int y = 0; y < rows; ++y) {
        std::memset(frame->data[plane] + y * frame->linesize[plane], (n * 8 + y * 3) & 0xFF,
                    static_cast<std::size_t>(frame->linesize[plane]));
      }
    }
    frame->pts = n * 20;  // 30 frames a second in 1/600 s
    ASSERT_GE(avcodec_send_frame(encoder.get(), frame.get()), 0);
    drain();
  }
  avcodec_send_frame(encoder.get(), nullptr);
  drain();
  ASSERT_GE(av_write_trailer(output.get()), 0);
}

TEST(VideoRemux, AnHevcMovieKeepsItsTagStreamsDurationRotationAndDate) {
  const ScratchFolder folder;
  const fs::path movie = folder.path() / "IMG_0050.MOV";
  write_hevc_movie(movie);
  expect_moved_unchanged(movie, AV_CODEC_ID_HEVC, "hvc1", -90, false);
}

TEST(VideoRemux, AnInterruptedRemuxStopsAndLeavesNothing) {
  const fs::path path = sample_path(real_movies[0].file);
  const FileDescriptor source = open_for_reading(path);
  const ScratchFolder scratch;
  const FileDescriptor folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int asked = 0;
  const auto remuxed =
      remux_to_mp4(source.get(), size_of(path), folder.get(), [&] { return ++asked > 10; });
  ASSERT_FALSE(remuxed.has_value());
  EXPECT_EQ(remuxed.error(), RemuxError::interrupted);
  EXPECT_EQ(asked, 11);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// --- movies that cannot move unchanged -------------------------------------------------------

struct Atom {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The top-level atom `type` of a QuickTime file whose atoms all give a 32-bit size.
Atom top_level_atom(const std::string& movie, std::string_view type) {
  for (std::size_t at = 0; at + 8 <= movie.size();) {
    const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(movie[at + n]); };
    const std::size_t size = std::size_t{byte(0)} << 24 | std::size_t{byte(1)} << 16 |
                             std::size_t{byte(2)} << 8 | byte(3);
    if (movie.compare(at + 4, 4, type) == 0) return {at, size};
    if (size < 8) break;
    at += size;
  }
  return {};
}

// The real movie with its samples' data cut to half, its sample tables kept: a copy that
// stopped half-way, then was given its end. The later samples point past the file's end.
std::string with_samples_cut(const std::string& movie) {
  const Atom data = top_level_atom(movie, "mdat");
  const Atom tables = top_level_atom(movie, "moov");
  std::string cut =
      movie.substr(0, data.offset + data.size / 2) + movie.substr(tables.offset, tables.size);
  const std::size_t size = data.size / 2;
  for (int n = 0; n < 4; ++n) cut[data.offset + n] = static_cast<char>(size >> (24 - 8 * n));
  return cut;
}

// The real movie with its video sample entry's codec changed: the same layout, a codec (Apple
// ProRes) that MPEG-4 does not carry.
std::string with_video_codec(std::string movie, std::string_view codec) {
  movie.replace(movie.find("avc1"), 4, codec);
  return movie;
}

TEST(VideoRemux, MoviesThatCannotMoveUnchangedAreRefused) {
  const std::string real = read_file(sample_path(real_movies[0].file));
  const struct {
    std::string_view name;
    std::string file;
  } cases[] = {
      {"samples cut, tables kept", with_samples_cut(real)},
      {"cut short, no sample tables", real.substr(0, real.size() - 2000)},
      {"another video codec", with_video_codec(real, "apcn")},
      {"not a movie", "RIFF....AVI LIST"},
      {"a voice message",
       read_file(fs::path(PARLIVO_SOURCE_DIR) / "tests/media/photo_and_voice/voice-aac.caf")},
  };
  const ScratchFolder scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch.path() / "movie.mov";
    write_file(path, c.file);
    const FileDescriptor source = open_for_reading(path);
    EXPECT_FALSE(can_remux_to_mp4(source.get(), c.file.size()));
    EXPECT_EQ(plan_media_conversion(source.get(), "IMG_0042.MOV", c.file.size()).conversion,
              MediaConversion::none);
    const FileDescriptor folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
    const auto remuxed =
        remux_to_mp4(source.get(), c.file.size(), folder.get(), [] { return false; });
    ASSERT_FALSE(remuxed.has_value());
    EXPECT_EQ(remuxed.error(), RemuxError::unsupported);
    fs::remove(path);
    EXPECT_TRUE(fs::is_empty(scratch.path()));
  }
  // Sample tables of 65 MiB, larger than any phone writes (the demuxer would keep several
  // times their size in memory): the real tables padded with a free atom, in a sparse file,
  // refused before they are parsed.
  const fs::path huge = scratch.path() / "huge.mov";
  const Atom tables = top_level_atom(real, "moov");
  const auto big_endian = [](std::size_t value) {
    std::string bytes(4, '\0');
    for (int n = 0; n < 4; ++n) bytes[n] = static_cast<char>(value >> (24 - 8 * n));
    return bytes;
  };
  const std::size_t padded = 65u << 20;
  const std::size_t free_size = padded - tables.size;
  write_file(huge, real.substr(0, tables.offset) + big_endian(padded) + "moov" +
                       real.substr(tables.offset + 8, tables.size - 8) + big_endian(free_size) +
                       "free");
  fs::resize_file(huge, tables.offset + padded);
  const FileDescriptor source = open_for_reading(huge);
  EXPECT_FALSE(can_remux_to_mp4(source.get(), size_of(huge)));
}

TEST(VideoRemux, OnlyQuickTimeMoviesArePlannedAsVideos) {
  const fs::path path = sample_path(real_movies[0].file);
  const FileDescriptor source = open_for_reading(path);
  const struct {
    std::string_view name;
    MediaConversion conversion;
  } cases[] = {
      {"IMG_0042.MOV", MediaConversion::video_to_mp4},
      {"clip.mov", MediaConversion::video_to_mp4},
      {"clip.mp4", MediaConversion::none},
      {"clip", MediaConversion::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_media_conversion(source.get(), c.name, size_of(path)).conversion, c.conversion);
  }
  EXPECT_EQ(converted_file_name("IMG_0042.MOV", MediaConversion::video_to_mp4), "IMG_0042.mp4");
  EXPECT_EQ(converted_file_name("vacances.été.mov", MediaConversion::video_to_mp4),
            "vacances.été.mp4");
}

// --- the export's side: what the queue hands the archive for a movie -------------------------

struct CollectedMovie {
  MediaFile file;
  std::string bytes;
};

// `bytes` written as an attachment of the Messages folder of `home`, then found there as the
// export finds it, to be remuxed.
CollectedMovie collect_movie(const fs::path& home, const std::string& bytes) {
  const fs::path attachments = home / "Library/Messages/Attachments";
  fs::create_directories(attachments);
  write_file(attachments / "IMG_0042.MOV", bytes);
  const test_support::ScopedHome scoped_home(home);
  const MessagesFolder sources = MessagesFolder::open();
  const auto inside = sources.locate("~/Library/Messages/Attachments/IMG_0042.MOV");
  const auto opened = sources.open_file(inside.value());
  return {MediaFile{.name = "IMG_0042.mp4",
                    .source = *inside,
                    .size = static_cast<std::uint64_t>(opened->status.st_size),
                    .device = opened->status.st_dev,
                    .inode = opened->status.st_ino,
                    .conversion = MediaConversion::video_to_mp4,
                    .wished_name = "IMG_0042.MOV"},
          bytes};
}

std::string contents_of(const ConvertedMedia& converted) {
  std::string bytes(static_cast<std::size_t>(converted.size()), '\0');
  for (std::size_t at = 0; at < bytes.size();) {
    const auto got = converted.read(at, bytes.data() + at, bytes.size() - at);
    if (!got || *got == 0) return {};
    at += *got;
  }
  return bytes;
}

TEST(CollectedVideo, AMovieThatFailsOnlyWhenRemuxedIsLeftToBeArchivedAsItIs) {
  const std::string real = read_file(sample_path(real_movies[0].file));
  const ScratchFolder home;
  const ScratchFolder roomy;
  // Too small for the MPEG-4 file: the remux cannot be written.
  const test_support::SmallVolume full(roomy.path() / "full", "64k");
  if (!full.mounted()) GTEST_SKIP() << "mounting a small volume is not permitted here";
  const struct {
    std::string_view name;
    std::string movie;
    fs::path scratch;
    bool remuxed;
  } cases[] = {
      {"a whole movie", real, roomy.path(), true},
      {"a movie whose samples are cut", with_samples_cut(real), roomy.path(), false},
      {"a full scratch volume", real, roomy.path() / "full", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto collected = collect_movie(home.path(), c.movie);
    const test_support::ScopedHome scoped_home(home.path());
    const MessagesFolder sources = MessagesFolder::open();
    const FileDescriptor scratch(::open(c.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto source = open_collected_file(collected.file, sources);
    ASSERT_TRUE(source.has_value());
    const auto converted =
        convert_opened_video(*source, collected.file.size, scratch.get(), [] { return false; });
    if (c.remuxed) {
      ASSERT_TRUE(converted.has_value());
      EXPECT_EQ(contents_of(*converted).substr(4, 8), "ftypisom");
    } else {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error(), conversion_failed());
    }
    std::set<fs::path> left;
    for (const auto& entry : fs::directory_iterator(c.scratch)) left.insert(entry.path());
    EXPECT_TRUE(left.empty() || left == std::set<fs::path>{roomy.path() / "full"});
  }
}

TEST(CollectedVideo, AMovieChangedSinceItWasCollectedIsRefused) {
  const ScratchFolder home;
  const auto collected = collect_movie(home.path(), read_file(sample_path(real_movies[0].file)));
  write_file(home.path() / "Library/Messages/Attachments/IMG_0042.MOV", "autre chose");
  const test_support::ScopedHome scoped_home(home.path());
  const MessagesFolder sources = MessagesFolder::open();
  const auto opened = open_collected_file(collected.file, sources);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::error_code(ESTALE, std::generic_category()));
}

// --- one conversation with movies, exported through the harness --------------------------

constexpr std::string_view attachments_folder = "~/Library/Messages/Attachments/";

class VideoConversionExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::FixtureHome fixture(home.path());
    const auto lea = fixture.add_handle("+33 6 12 34 56 78");
    const auto chat = fixture.add_chat({.chat_identifier = "+33612345678", .handles = {lea}});
    const std::string real = read_file(sample_path(real_movies[0].file));
    sources = {
        {"IMG_0042.MOV", real},
        {"IMG_0043.MOV", with_samples_cut(real)},
        {"IMG_0042.mp4", "une vidéo déjà en MPEG-4"},
        {"IMG_0044.MOV", read_file(sample_path(real_movies[1].file))},
        // More movies than the queue remuxes ahead of the archive.
        {"IMG_0045.MOV", real},
        {"IMG_0046.MOV", real},
    };
    std::int64_t second = 0;
    for (const auto& [name, content] : sources) {
      fixture.add_message(chat,
                          {.date = fixtures::nanoseconds_since_2001(2024, 3, 5, 13, 7, ++second),
                           .handle = lea,
                           .attachments = {{.filename = std::string(attachments_folder) + name,
                                            .transfer_name = name,
                                            .uti = "com.apple.quicktime-movie",
                                            .content = content}}});
    }
    fixture.write();
  }

  // Exports the conversation; the archive's media, by name.
  std::map<std::string, std::string> export_media(bool convert) {
    const nlohmann::json arguments = {{"conversationId", "1"},
                                      {"conversationName", "Léa"},
                                      {"selfName", "Moi"},
                                      {"outputDirectory", output.path().string()},
                                      {"convertMedia", convert}};
    const auto result = run_command("env HOME=" + quoted(home.path().string()) + " TZ=UTC " +
                                    quoted(std::string(PARLIVO_BINARY_DIR) + "/parlivo-invoke") +
                                    " export_conversation " + quoted(arguments.dump()));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    archive = output.path() / "Parlivo — Léa.zip";
    std::set<fs::path> left;
    for (const auto& entry : fs::directory_iterator(output.path())) left.insert(entry.path());
    // The archive alone: no scratch file, named or not, survives the export.
    EXPECT_EQ(left, std::set<fs::path>{archive});
    std::map<std::string, std::string> media;
    std::istringstream names(run_command("unzip -Z1 " + quoted(archive.string())).output);
    const std::string prefix = "Parlivo — Léa/Médias/";
    for (std::string entry; std::getline(names, entry);) {
      if (!entry.starts_with(prefix) || entry.size() == prefix.size()) continue;
      media[entry.substr(prefix.size())] =
          run_command("unzip -p " + quoted(archive.string()) + " " + quoted(std::string(entry)))
              .output;
    }
    transcript = run_command("unzip -p " + quoted(archive.string()) + " " +
                             quoted("Parlivo — Léa/_chat.txt"))
                     .output;
    return media;
  }

  ScratchFolder home;
  ScratchFolder output;
  std::vector<std::pair<std::string, std::string>> sources;
  fs::path archive;
  std::string transcript;
};

TEST_F(VideoConversionExport, MoviesBecomeMpeg4AndABrokenOneIsCopiedAsItIs) {
  const auto media = export_media(true);
  std::set<std::string> names;
  for (const auto& [name, content] : media) names.insert(name);
  // The converted movie keeps its stem, then the MPEG-4 file already named so gives way.
  EXPECT_EQ(names, (std::set<std::string>{"IMG_0042.mp4", "IMG_0043.MOV", "IMG_0042 (2).mp4",
                                          "IMG_0044.mp4", "IMG_0045.mp4", "IMG_0046.mp4"}));
  EXPECT_EQ(media.at("IMG_0043.MOV"), sources[1].second);
  EXPECT_EQ(media.at("IMG_0042 (2).mp4"), sources[2].second);
  const ScratchFolder unpacked;
  for (const auto& [converted, original] :
       {std::pair{"IMG_0042.mp4", "IMG_0042.MOV"}, std::pair{"IMG_0044.mp4", "IMG_0044.MOV"},
        std::pair{"IMG_0046.mp4", "IMG_0046.MOV"}}) {
    SCOPED_TRACE(converted);
    write_file(unpacked.path() / converted, media.at(converted));
    write_file(unpacked.path() / original,
               std::ranges::find(sources, std::string(original),
                                 &std::pair<std::string, std::string>::first)
                   ->second);
    const auto after = probe(unpacked.path() / converted);
    const auto before = probe(unpacked.path() / original);
    ASSERT_TRUE(after.has_value() && before.has_value());
    EXPECT_EQ(after->brand, "isom");
    EXPECT_EQ(after->streams, before->streams);
    EXPECT_THAT(transcript, HasSubstr(std::string("Médias/") + converted));
  }
  EXPECT_THAT(transcript, HasSubstr("Médias/IMG_0043.MOV"));
}

TEST_F(VideoConversionExport, WithoutTheOptionMoviesAreCopiedAsTheyAre) {
  const std::map<std::string, std::string> expected(sources.begin(), sources.end());
  EXPECT_EQ(export_media(false), expected);
}

}  // namespace
}  // namespace parlivo::media
