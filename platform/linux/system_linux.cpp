#include "core/common/system.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "core/common/file_descriptor.hpp"

namespace parlivo::sys {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The errors by which the kernel says "this way of copying does not apply to these two files",
// after which the next, more general way is tried.
bool copy_way_unsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EXDEV || error == EINVAL ||
         error == ENOSYS || error == ETXTBSY || error == EBADF || error == EPERM;
}

// The file systems that lack RENAME_NOREPLACE answer one of these.
bool no_replace_flag_unsupported(int error) { return error == EINVAL || error == ENOSYS; }

std::error_code copy_with_read_write(int source, int destination) {
  // Fixed buffer: the file streams through, whatever its size.
  std::array<char, 256 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return {};
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(destination, buffer.data() + written, got - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (put == 0) return std::make_error_code(std::errc::io_error);
      written += put;
    }
  }
}

// Copies inside the kernel; `unsupported` is set when nothing was copied and the read/write
// loop should be used instead.
std::error_code copy_in_kernel(int source, int destination, bool& unsupported) {
  unsupported = false;
  bool copied_any = false;
  for (;;) {
    const ssize_t copied =
        ::copy_file_range(source, nullptr, destination, nullptr, std::size_t{1} << 30, 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (!copied_any && copy_way_unsupported(errno)) {
        unsupported = true;
        return {};
      }
      return last_error();
    }
    if (copied == 0) return {};
    copied_any = true;
  }
}

}  // namespace

const char* url_opener_program() { return "xdg-open"; }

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

std::error_code copy_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  const FileDescriptor input{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!input) return last_error();
  struct stat status {};
  if (::fstat(input.get(), &status) != 0) return last_error();
  // The file checked here is the one copied, even if its path changed since the caller looked.
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  FileDescriptor output{
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
  if (!output) return last_error();
  // The permission bits are set on the open descriptor, so a read-only source still gives a
  // copy that this descriptor can write.
  if (::fchmod(output.get(), status.st_mode & 0777) != 0) return last_error();

  if (::ioctl(output.get(), FICLONE, input.get()) != 0) {
    if (!copy_way_unsupported(errno)) return last_error();
    bool unsupported = false;
    if (const auto error = copy_in_kernel(input.get(), output.get(), unsupported)) return error;
    if (unsupported) {
      if (const auto error = copy_with_read_write(input.get(), output.get())) return error;
    }
  }
  return output.close();
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!no_replace_flag_unsupported(errno)) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    // Undo the new name, so that a failure leaves the file under its old name only.
    const std::error_code error = last_error();
    ::unlink(to.c_str());
    return error;
  }
  return {};
}

}  // namespace parlivo::sys
