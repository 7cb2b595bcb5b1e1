#include "core/common/system.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/file_descriptor.hpp"

namespace parlivo::sys {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The answers by which a file system says it has no full flush (network and some external
// volumes); an ordinary fsync is then the most that can be asked of it.
bool full_flush_unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOTTY;
}

// The file systems that cannot rename exclusively answer this.
bool exclusive_rename_unsupported(int error) { return error == ENOTSUP || error == EINVAL; }

std::error_code flush_with_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

const char* url_opener_program() { return "open"; }

std::error_code flush_to_stable_storage(int fd) {
  // F_FULLFSYNC asks the drive to empty its own write cache too, which fsync does not on macOS.
  while (::fcntl(fd, F_FULLFSYNC) == -1) {
    if (errno == EINTR) continue;
    if (!full_flush_unsupported(errno)) return last_error();
    return flush_with_fsync(fd);
  }
  return {};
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
