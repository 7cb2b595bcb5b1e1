#include "core/common/system.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/file_descriptor.hpp"

namespace parlivo::sys {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The file systems that cannot rename exclusively answer this.
bool exclusive_rename_unsupported(int error) { return error == ENOTSUP || error == EINVAL; }

}  // namespace

std::error_code flush_to_stable_storage(int fd) {
  // F_FULLFSYNC asks the drive to empty its own write cache too, which fsync does not on macOS.
  return full_flush_or_fsync(
      fd, [](int descriptor) { return ::fcntl(descriptor, F_FULLFSYNC); }, ::fsync);
}

std::error_code flush_folder_entries(const std::filesystem::path& folder) {
  const FileDescriptor fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return last_error();
  return flush_to_stable_storage(fd.get());
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (!exclusive_rename_unsupported(errno)) return last_error();
  return rename_by_link_or_placeholder(from, to);
}

}  // namespace parlivo::sys
