#include "core/common/system.hpp"

#include <copyfile.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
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

// The answers by which fclonefileat says these two files cannot share their blocks (a volume
// without clones, or two different volumes); the bytes are then copied instead.
bool clone_unsupported(int error) { return error == ENOTSUP || error == EXDEV; }

// The file systems that cannot rename exclusively answer this.
bool exclusive_rename_unsupported(int error) { return error == ENOTSUP; }

std::error_code flush_with_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Copies the bytes of `source` into a new destination that only this call can have created.
std::error_code copy_bytes(int source, mode_t permissions,
                           const std::filesystem::path& destination) {
  FileDescriptor output{
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
  if (!output) return last_error();
  // The permission bits are set on the open descriptor, so a read-only source still gives a
  // copy that this descriptor can write.
  if (::fchmod(output.get(), permissions) != 0) return last_error();
  if (::fcopyfile(source, output.get(), nullptr, COPYFILE_DATA) != 0) return last_error();
  return output.close();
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

std::error_code copy_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  // Both ways below start from this open descriptor, so the file checked here is the one copied
  // even if its path is changed meanwhile.
  const FileDescriptor input{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!input) return last_error();
  struct stat status {};
  if (::fstat(input.get(), &status) != 0) return last_error();
  // fclonefileat would clone a whole folder; only regular files are copied here.
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  const mode_t permissions = status.st_mode & 0777;

  // A clone shares the source's blocks until either is changed: instant, and no extra space.
  // It refuses an existing destination (EEXIST), as the byte copy does.
  if (::fclonefileat(input.get(), AT_FDCWD, destination.c_str(), 0) == 0) {
    // The clone carries the source's whole mode; set-id and sticky bits are not passed on.
    if (::chmod(destination.c_str(), permissions) != 0) return last_error();
    return {};
  }
  if (!clone_unsupported(errno)) return last_error();
  return copy_bytes(input.get(), permissions, destination);
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (!exclusive_rename_unsupported(errno)) return last_error();
  // link refuses an existing name just as the exclusive rename does.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) return last_error();
  return {};
}

}  // namespace parlivo::sys
