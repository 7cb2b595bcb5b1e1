#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/common/file_descriptor.hpp"
#include "core/common/system.hpp"

namespace parlivo::sys {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The answers of link(2) on volumes without hard links (FAT, exFAT; Linux says EPERM).
bool links_unsupported(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace

std::error_code rename_by_link_or_placeholder(int folder_fd, const std::string& from,
                                              const std::string& to) {
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) {
    if (!links_unsupported(errno)) return last_error();
    return claim_with_placeholder(folder_fd, from, to);
  }
  if (::unlinkat(folder_fd, from.c_str(), 0) != 0) {
    // Undo the new name, so that a failure leaves the file under its old name only.
    const std::error_code error = last_error();
    ::unlinkat(folder_fd, to.c_str(), 0);
    return error;
  }
  return {};
}

std::error_code claim_with_placeholder(int folder_fd, const std::string& from,
                                       const std::string& to) {
  FileDescriptor placeholder{
      ::openat(folder_fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!placeholder) return last_error();
  if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlinkat(folder_fd, to.c_str(), 0);
    return error;
  }
  return {};
}

}  // namespace parlivo::sys
