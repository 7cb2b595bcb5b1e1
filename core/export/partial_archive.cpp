#include "core/export/partial_archive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace parlivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view partial_prefix = ".parlivo-archive-";
constexpr std::string_view partial_suffix = ".partial";
// A new name is tried only when a tidy-up of another export removed the file between its
// creation and its lock; a few tries are plenty.
constexpr int creation_attempts = 8;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether a lock was refused because the file system keeps none, rather than because another
// process holds it. Such files are written unlocked, and no tidy-up can ever claim them.
bool locks_unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENOLCK || error == EINVAL;
}

bool names_same_file(const fs::path& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

}  // namespace

std::expected<PartialArchive, std::error_code> PartialArchive::create(const fs::path& folder) {
  for (int attempt = 0; attempt < creation_attempts; ++attempt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
    fs::path path = folder / (std::string(partial_prefix) + std::to_string(nanoseconds.count()) +
                              std::string(partial_suffix));
    FileDescriptor file{::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (!file) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      // Held by a tidy-up that is about to remove it: leave it that one and take another name.
      if (errno == EWOULDBLOCK) continue;
      if (!locks_unsupported(errno)) return std::unexpected(last_error());
    } else if (!names_same_file(path, file.get())) {
      continue;  // removed by a tidy-up before the lock was taken
    }
    return PartialArchive(std::move(path), std::move(file));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

PartialArchive::PartialArchive(PartialArchive&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)) {
  other.path_.clear();
}

PartialArchive::~PartialArchive() {
  // Removed while still locked, so no tidy-up ever sees it unlocked under its name.
  if (!path_.empty()) ::unlink(path_.c_str());
}

void remove_abandoned_partial_archives(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(partial_prefix) || !name.ends_with(partial_suffix)) continue;
    const FileDescriptor file{
        ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A lock taken means no export holds it; checked again by name, since the one locked must be
    // the one removed.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && names_same_file(it->path(), file.get())) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace parlivo
