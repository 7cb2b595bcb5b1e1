// AAC voice messages moved from CAF into MPEG-4 audio with Audio Toolbox's file API, the
// system's own reader and writer of both formats: packets are copied, never decoded. Its plain C
// interface keeps this side as thin as the libavformat one.
#include <AudioToolbox/AudioToolbox.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/media/voice_message.hpp"

namespace parlivo::media {

namespace {

using Failure = std::unexpected<CafError>;

// The source, read in place, and the file being written, grown as the writer asks.
struct MemoryFiles {
  std::string_view source;
  std::string written;
};

OSStatus read_source(void* files, SInt64 position, UInt32 count, void* buffer, UInt32* got) {
  const std::string_view source = static_cast<MemoryFiles*>(files)->source;
  if (position < 0 || static_cast<std::uint64_t>(position) > source.size())
    return kAudioFilePositionError;
  const std::size_t available = source.size() - static_cast<std::size_t>(position);
  *got = static_cast<UInt32>(std::min<std::size_t>(count, available));
  std::memcpy(buffer, source.data() + position, *got);
  return noErr;
}

SInt64 source_size(void* files) {
  return static_cast<SInt64>(static_cast<MemoryFiles*>(files)->source.size());
}

OSStatus read_written(void* files, SInt64 position, UInt32 count, void* buffer, UInt32* got) {
  const std::string& written = static_cast<MemoryFiles*>(files)->written;
  if (position < 0 || static_cast<std::uint64_t>(position) > written.size())
    return kAudioFilePositionError;
  *got = static_cast<UInt32>(
      std::min<std::size_t>(count, written.size() - static_cast<std::size_t>(position)));
  std::memcpy(buffer, written.data() + position, *got);
  return noErr;
}

OSStatus write_written(void* files, SInt64 position, UInt32 count, const void* buffer,
                       UInt32* put) {
  std::string& written = static_cast<MemoryFiles*>(files)->written;
  if (position < 0) return kAudioFilePositionError;
  const auto end = static_cast<std::size_t>(position) + count;
  if (written.size() < end) written.resize(end);
  std::memcpy(written.data() + position, buffer, count);
  *put = count;
  return noErr;
}

SInt64 written_size(void* files) {
  return static_cast<SInt64>(static_cast<MemoryFiles*>(files)->written.size());
}

OSStatus resize_written(void* files, SInt64 size) {
  if (size < 0) return kAudioFilePositionError;
  static_cast<MemoryFiles*>(files)->written.resize(static_cast<std::size_t>(size));
  return noErr;
}

// One open audio file; closing the one being written is what finishes it, so that close can
// also be asked for, with its status.
class AudioFile {
 public:
  AudioFile() = default;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;
  ~AudioFile() { close(); }
  AudioFileID* receive() { return &id_; }
  AudioFileID get() const { return id_; }
  OSStatus close() { return id_ == nullptr ? noErr : AudioFileClose(std::exchange(id_, nullptr)); }

 private:
  AudioFileID id_ = nullptr;
};

template <typename T>
bool get_property(AudioFileID file, AudioFilePropertyID property, T& value) {
  UInt32 size = sizeof(T);
  return AudioFileGetProperty(file, property, &size, &value) == noErr && size == sizeof(T);
}

}  // namespace

bool can_write_m4a() {
  return true;
}

std::expected<std::string, CafError> caf_aac_to_m4a(std::string_view caf_file) {
  const auto audio = read_caf(caf_file);
  if (!audio) return Failure(audio.error());
  if (audio->codec != CafCodec::aac || !aac_decoder_config(audio->magic_cookie) ||
      audio->packets.empty()) {
    return Failure(CafError::unsupported_layout);
  }
  const auto unsupported = Failure(CafError::unsupported_layout);
  MemoryFiles files{caf_file, {}};
  AudioFile source;
  if (AudioFileOpenWithCallbacks(&files, read_source, nullptr, source_size, nullptr,
                                 kAudioFileCAFType, source.receive()) != noErr) {
    return unsupported;
  }
  AudioStreamBasicDescription format{};
  AudioFilePacketTableInfo timing{};
  UInt64 packet_count = 0;
  UInt32 largest_packet = 0;
  UInt32 cookie_size = 0;
  if (!get_property(source.get(), kAudioFilePropertyDataFormat, format) ||
      !get_property(source.get(), kAudioFilePropertyPacketTableInfo, timing) ||
      !get_property(source.get(), kAudioFilePropertyAudioDataPacketCount, packet_count) ||
      !get_property(source.get(), kAudioFilePropertyMaximumPacketSize, largest_packet) ||
      AudioFileGetPropertyInfo(source.get(), kAudioFilePropertyMagicCookieData, &cookie_size,
                               nullptr) != noErr ||
      cookie_size == 0 || largest_packet == 0) {
    return unsupported;
  }
  std::vector<char> cookie(cookie_size);
  if (AudioFileGetProperty(source.get(), kAudioFilePropertyMagicCookieData, &cookie_size,
                           cookie.data()) != noErr) {
    return unsupported;
  }

  AudioFile converted;
  if (AudioFileInitializeWithCallbacks(&files, read_written, write_written, written_size,
                                       resize_written, kAudioFileM4AType, &format, 0,
                                       converted.receive()) != noErr ||
      AudioFileSetProperty(converted.get(), kAudioFilePropertyMagicCookieData, cookie_size,
                           cookie.data()) != noErr) {
    return unsupported;
  }
  // Packets go across in batches, with the descriptions that give each one's size.
  constexpr UInt32 batch = 256;
  std::vector<AudioStreamPacketDescription> descriptions(batch);
  std::vector<char> buffer(static_cast<std::size_t>(batch) * largest_packet);
  for (UInt64 first = 0; first < packet_count;) {
    UInt32 bytes = static_cast<UInt32>(buffer.size());
    UInt32 packets = static_cast<UInt32>(std::min<UInt64>(batch, packet_count - first));
    if (AudioFileReadPacketData(source.get(), false, &bytes, descriptions.data(),
                                static_cast<SInt64>(first), &packets, buffer.data()) != noErr ||
        packets == 0 ||
        AudioFileWritePackets(converted.get(), false, bytes, descriptions.data(),
                              static_cast<SInt64>(first), &packets, buffer.data()) != noErr) {
      return unsupported;
    }
    first += packets;
  }
  // The priming and remainder frames become the file's edit, so players start and stop where
  // the source does.
  if (AudioFileSetProperty(converted.get(), kAudioFilePropertyPacketTableInfo, sizeof(timing),
                           &timing) != noErr ||
      converted.close() != noErr) {
    return unsupported;
  }
  return std::move(files.written);
}

}  // namespace parlivo::media
