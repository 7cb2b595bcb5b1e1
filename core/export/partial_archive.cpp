#include "core/export/partial_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace parlivo::exports {

namespace {

constexpr std::string_view partial_prefix = ".parlivo-archive-";
constexpr std::string_view partial_suffix = ".partial";
// A new name is tried only when a tidy-up of another export removed the file between its
// creation and its lock; a few tries are plenty.
constexpr int creation_attempts = 8;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Whether a lock was refused because the file system keeps none, rather than because another
// process holds it. Such files are written unlocked, and no tidy-up can ever claim them.
bool locks_unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENOLCK || error == EINVAL;
}

// Whether `name` in the folder is still the file open as `fd`.
bool names_same_file(int folder_fd, const std::string& name, int fd) {
  struct stat by_name{};
  struct stat by_fd{};
  return ::fstatat(folder_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// Exactly the names PartialArchive::create gives: the prefix, decimal digits, the suffix.
bool is_partial_archive_name(std::string_view name) {
  if (!name.starts_with(partial_prefix) || !name.ends_with(partial_suffix)) return false;
  name.remove_prefix(partial_prefix.size());
  name.remove_suffix(partial_suffix.size());
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// A listing of the open folder that owns its own descriptor.
struct FolderListing {
  explicit FolderListing(int folder_fd) {
    const int listed = ::dup(folder_fd);
    if (listed < 0) return;
    folder = ::fdopendir(listed);
    if (folder == nullptr) {
      ::close(listed);
    } else {
      ::rewinddir(folder);
    }
  }
  ~FolderListing() {
    if (folder != nullptr) ::closedir(folder);
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  DIR* folder = nullptr;
};

}  // namespace

std::expected<PartialArchive, std::error_code> PartialArchive::create(int folder_fd) {
  for (int attempt = 0; attempt < creation_attempts; ++attempt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
    std::string name = std::string(partial_prefix) + std::to_string(nanoseconds.count()) +
                       std::string(partial_suffix);
    FileDescriptor file{::openat(folder_fd, name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!file) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      // Held by a tidy-up that is about to remove it: leave it that one and take another name.
      if (errno == EWOULDBLOCK) continue;
      if (!locks_unsupported(errno)) return std::unexpected(last_error());
    } else if (!names_same_file(folder_fd, name, file.get())) {
      continue;  // removed by a tidy-up before the lock was taken
    }
    return PartialArchive(folder_fd, std::move(name), std::move(file));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

PartialArchive::PartialArchive(PartialArchive&& other) noexcept
    : folder_fd_(other.folder_fd_), name_(std::move(other.name_)), file_(std::move(other.file_)) {
  other.name_.clear();
}

PartialArchive::~PartialArchive() {
  // Removed while still locked, so no tidy-up ever sees it unlocked under its name.
  if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
}

void remove_abandoned_partial_archives(int folder_fd) {
  const FolderListing listing(folder_fd);
  if (listing.folder == nullptr) return;
  while (const dirent* entry = ::readdir(listing.folder)) {
    const std::string name = entry->d_name;
    if (!is_partial_archive_name(name)) continue;
    const FileDescriptor file{
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat status{};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    // A lock taken means no export holds it; checked again by name, since the one locked must be
    // the one removed.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        names_same_file(folder_fd, name, file.get())) {
      ::unlinkat(folder_fd, name.c_str(), 0);
    }
  }
}

void remove_abandoned_partial_archives_once(int folder_fd) {
  struct stat folder{};
  if (::fstat(folder_fd, &folder) != 0) return;
  static std::mutex guard;
  static std::set<std::pair<dev_t, ino_t>> tidied;
  {
    const std::lock_guard lock(guard);
    if (!tidied.emplace(folder.st_dev, folder.st_ino).second) return;
  }
  remove_abandoned_partial_archives(folder_fd);
}

}  // namespace parlivo::exports
