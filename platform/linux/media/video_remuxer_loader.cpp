// QuickTime movies into MPEG-4 on Linux: the muxing is the module's (video_remuxer_module.hpp),
// loaded once, when the first movie is looked at; the file it writes is made here. Without the
// module no movie reads as convertible, so each is copied as it is.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "core/media/video.hpp"
#include "platform/linux/media/beside_executable.hpp"
#include "platform/linux/media/video_remuxer_module.hpp"

namespace parlivo::media {

namespace {

struct VideoRemuxer {
  decltype(&parlivo_can_remux_to_mp4) can_remux;
  decltype(&parlivo_remux_to_mp4) remux;
};

const std::optional<VideoRemuxer>& video_remuxer() {
  static const std::optional<VideoRemuxer> remuxer = []() -> std::optional<VideoRemuxer> {
    void* module = load_module_beside_executable(video_remuxer_module);
    if (module == nullptr) return std::nullopt;
    const VideoRemuxer found{
        .can_remux = reinterpret_cast<decltype(&parlivo_can_remux_to_mp4)>(
            ::dlsym(module, video_can_remux_symbol)),
        .remux =
            reinterpret_cast<decltype(&parlivo_remux_to_mp4)>(::dlsym(module, video_remux_symbol)),
    };
    if (found.can_remux == nullptr || found.remux == nullptr) return std::nullopt;
    return found;
  }();
  return remuxer;
}

// A file of the folder that has no name in it: it vanishes when closed, and no crash leaves it
// behind. A volume that cannot make one (FAT and exFAT cannot) gets a hidden name that is
// removed as soon as the file is open, which leaves it nameless all the same.
FileDescriptor unnamed_file(int folder) {
  FileDescriptor file{::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
  if (file || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return file;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = ".parlivo-video-" + std::to_string(::getpid()) + "-" +
                             std::to_string(stamp) + "-" + std::to_string(attempt) + ".mp4";
    file = FileDescriptor(
        ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
      if (::unlinkat(folder, name.c_str(), 0) != 0) return FileDescriptor();
      return file;
    }
    if (errno != EEXIST) break;
  }
  return FileDescriptor();
}

}  // namespace

bool can_remux_to_mp4(int source, std::uint64_t size) {
  const auto& remuxer = video_remuxer();
  return remuxer && remuxer->can_remux(source, size);
}

std::expected<RemuxedVideo, RemuxError> remux_to_mp4(int source, std::uint64_t size,
                                                     int scratch_folder,
                                                     const std::function<bool()>& interrupted) {
  const auto& remuxer = video_remuxer();
  if (!remuxer) return std::unexpected(RemuxError::unsupported);
  FileDescriptor file = unnamed_file(scratch_folder);
  if (!file) return std::unexpected(RemuxError::unwritable);
  RemuxError error = RemuxError::unsupported;
  if (!remuxer->remux(source, size, file.get(), interrupted, error)) return std::unexpected(error);
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(RemuxError::unwritable);
  return RemuxedVideo{std::move(file), static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace parlivo::media
