#include "core/common/system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/common/file_descriptor.hpp"

namespace parlivo::sys {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The file systems that lack RENAME_NOREPLACE answer one of these.
bool no_replace_flag_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

std::error_code flush_to_stable_storage(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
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
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!no_replace_flag_unsupported(errno)) return last_error();
  return rename_by_link_or_placeholder(from, to);
}

}  // namespace parlivo::sys
