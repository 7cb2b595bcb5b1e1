#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"
#include "platform/macos/cf_ptr.hpp"

namespace parlivo::sys {

namespace {

using cocoa::cf_ptr;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The file systems that cannot rename exclusively answer this.
bool exclusive_rename_unsupported(int error) {
  return error == ENOTSUP || error == EINVAL;
}

}  // namespace

std::string file_name_key(std::string_view valid_utf8) {
  // The same folding and decomposition the system applies to names on its volumes. Without
  // memory to make the string the process cannot go on.
  const cf_ptr<CFMutableStringRef> name(CFStringCreateMutable(kCFAllocatorDefault, 0));
  if (!name) std::abort();
  {
    const cf_ptr<CFStringRef> utf8(CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(valid_utf8.data()),
        static_cast<CFIndex>(valid_utf8.size()), kCFStringEncodingUTF8, false));
    if (!utf8) std::abort();
    CFStringAppend(name.get(), utf8.get());
  }
  CFStringNormalize(name.get(), kCFStringNormalizationFormD);
  CFStringFold(name.get(), kCFCompareCaseInsensitive, nullptr);
  CFStringNormalize(name.get(), kCFStringNormalizationFormD);
  const CFRange whole = CFRangeMake(0, CFStringGetLength(name.get()));
  CFIndex bytes = 0;
  CFStringGetBytes(name.get(), whole, kCFStringEncodingUTF8, 0, false, nullptr, 0, &bytes);
  std::string key(static_cast<std::size_t>(bytes), '\0');
  CFStringGetBytes(name.get(), whole, kCFStringEncodingUTF8, 0, false,
                   reinterpret_cast<UInt8*>(key.data()), bytes, nullptr);
  return key;
}

std::optional<std::uint64_t> available_bytes(int folder_fd) {
  // The Finder's figure counts the purgeable space the system frees for the user's own work;
  // the file system's own leaves it out and would refuse exports that fit.
  char path[PATH_MAX] = {};
  if (::fcntl(folder_fd, F_GETPATH, path) == 0) {
    const cf_ptr<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
        static_cast<CFIndex>(std::strlen(path)), true));
    CFTypeRef capacity = nullptr;
    if (url &&
        CFURLCopyResourcePropertyForKey(
            url.get(), kCFURLVolumeAvailableCapacityForImportantUsageKey, &capacity, nullptr) &&
        capacity != nullptr) {
      const cf_ptr<CFTypeRef> owned(capacity);
      std::int64_t bytes = 0;
      if (CFGetTypeID(capacity) == CFNumberGetTypeID() &&
          CFNumberGetValue(static_cast<CFNumberRef>(capacity), kCFNumberSInt64Type, &bytes) &&
          bytes >= 0) {
        return static_cast<std::uint64_t>(bytes);
      }
    }
  }
  struct statfs volume{};
  if (::fstatfs(folder_fd, &volume) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_bsize;
}

std::error_code flush_to_stable_storage(int fd) {
  // F_FULLFSYNC asks the drive to empty its own write cache too, which fsync does not on macOS.
  return full_flush_or_fsync(
      fd, [](int descriptor) { return ::fcntl(descriptor, F_FULLFSYNC); }, ::fsync);
}

std::error_code flush_files_together(std::span<const int> file_fds, int folder_fd) {
  // fsync hands each file's blocks to the drive; one F_FULLFSYNC then empties the drive's cache,
  // which holds them all.
  for (const int fd : file_fds) {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return last_error();
    }
  }
  return full_flush_or_fsync(
      file_fds.empty() ? folder_fd : file_fds.back(),
      [](int descriptor) { return ::fcntl(descriptor, F_FULLFSYNC); }, ::fsync);
}

void start_writeback(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

std::error_code flush_folder_entries(int folder_fd) {
  return flush_to_stable_storage(folder_fd);
}

std::error_code rename_no_replace(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameatx_np(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_EXCL) == 0) return {};
  if (!exclusive_rename_unsupported(errno)) return last_error();
  return rename_by_link_or_placeholder(folder_fd, from, to);
}

}  // namespace parlivo::sys
