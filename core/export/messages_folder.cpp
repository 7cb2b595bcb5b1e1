#include "core/export/messages_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "core/common/c_ptr.hpp"

namespace parlivo::exports {

namespace fs = std::filesystem;

std::optional<fs::path> attachment_source_path(std::string_view stored_path) {
  for (std::size_t start = 0; start <= stored_path.size();) {
    const std::size_t slash = std::min(stored_path.find('/', start), stored_path.size());
    if (stored_path.substr(start, slash - start) == "..") return std::nullopt;
    start = slash + 1;
  }
  if (!stored_path.starts_with("~/")) return fs::path(stored_path);
  const std::string_view rest = stored_path.substr(2);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fs::path(rest);
  return fs::path(home) / rest;
}

namespace {

// Whether `path` lies strictly inside `folder`, both absolute and without "." or "..".
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    // A trailing separator of the folder gives one empty last component.
    if (outer->empty() && std::next(outer) == folder.end()) break;
    if (inner == path.end() || *inner != *outer) return false;
  }
  return inner != path.end();
}

std::optional<fs::path> real_path(const fs::path& path) {
  const c_ptr<char, ::free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

SourceProblem problem_from(int error) {
  return error == ENOENT ? SourceProblem::missing : SourceProblem::unreadable;
}

// A file whose contents are only in iCloud: reading it would start a download, or wait for one.
bool is_dataless(const struct stat& status) {
#ifdef SF_DATALESS
  return (status.st_flags & SF_DATALESS) != 0;
#else
  (void)status;
  return false;
#endif
}

std::expected<void, SourceProblem> check_regular(const struct stat& status) {
  if (is_dataless(status)) return std::unexpected(SourceProblem::missing);
  if (!S_ISREG(status.st_mode)) return std::unexpected(SourceProblem::unreadable);
  return {};
}

}  // namespace

MessagesFolder MessagesFolder::open() {
  const char* home = std::getenv("HOME");
  const fs::path messages =
      home != nullptr ? fs::path(home) / "Library/Messages" : fs::path("Library/Messages");
  std::error_code error;
  fs::path lexical = fs::absolute(messages, error).lexically_normal();
  auto real = real_path(messages);
  if (!real) return MessagesFolder(FileDescriptor(), fs::path(), std::move(lexical));
  FileDescriptor fd{::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  return MessagesFolder(std::move(fd), std::move(*real), std::move(lexical));
}

MessagesFolder MessagesFolder::open_with_lookup(const fs::path& folder, Lookup lookup,
                                                Decryptions decryptions) {
  FileDescriptor fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  MessagesFolder opened(std::move(fd), folder, folder);
  opened.lookup_ = std::move(lookup);
  opened.decryptions_ = std::move(decryptions);
  return opened;
}

std::expected<fs::path, SourceProblem> MessagesFolder::locate(std::string_view stored_path) const {
  if (!fd_) return std::unexpected(SourceProblem::missing);
  if (lookup_) return lookup_(stored_path);
  const auto source = attachment_source_path(stored_path);
  if (!source) return std::unexpected(SourceProblem::missing);
  const auto real = real_path(*source);
  if (!real) {
    if (errno == ENOENT) return std::unexpected(SourceProblem::missing);
    // A path that cannot be resolved is a fault of the Messages folder only when it is written
    // inside it; anywhere else it is not followed at all.
    std::error_code error;
    const fs::path written = fs::absolute(*source, error).lexically_normal();
    const bool inside = lies_inside(written, lexical_path_) || lies_inside(written, real_path_);
    return std::unexpected(inside ? SourceProblem::unreadable : SourceProblem::missing);
  }
  if (!lies_inside(*real, real_path_)) return std::unexpected(SourceProblem::missing);
  return real->lexically_relative(real_path_);
}

std::expected<OpenedSource, SourceProblem> MessagesFolder::open_file(const fs::path& inside) const {
  if (!fd_ || inside.empty()) return std::unexpected(SourceProblem::missing);
  // Folder by folder, none of them a link: a folder swapped for a link since locate() makes the
  // walk fail instead of leading out.
  FileDescriptor folder;
  int at = fd_.get();
  const fs::path name = inside.filename();
  for (const auto& component : inside.parent_path()) {
    FileDescriptor next{
        ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!next) return std::unexpected(problem_from(errno));
    folder = std::move(next);
    at = folder.get();
  }
  // Looked at before it is opened, so that a dataless file or a device is never opened at all.
  OpenedSource opened;
  if (::fstatat(at, name.c_str(), &opened.status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(problem_from(errno));
  }
  if (auto regular = check_regular(opened.status); !regular) {
    return std::unexpected(regular.error());
  }
  opened.fd =
      FileDescriptor(::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.fd) return std::unexpected(problem_from(errno));
  // The entry may have been replaced since: what counts is the file this descriptor reads.
  if (::fstat(opened.fd.get(), &opened.status) != 0) {
    return std::unexpected(SourceProblem::unreadable);
  }
  if (auto regular = check_regular(opened.status); !regular) {
    return std::unexpected(regular.error());
  }
  if (decryptions_) {
    opened.decryption = decryptions_(inside);
    if (!opened.decryption) return std::unexpected(SourceProblem::unreadable);
    opened.status.st_size = static_cast<off_t>(opened.decryption->plain_size());
  }
  return opened;
}

std::expected<std::string, int> read_decrypted_whole(const SourceDecryption& decryption, int fd) {
  std::string contents(static_cast<std::size_t>(decryption.plain_size()), '\0');
  std::size_t got = 0;
  while (got < contents.size()) {
    const auto read = decryption.read(fd, got, contents.data() + got, contents.size() - got);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) return std::unexpected(ESTALE);
    got += *read;
  }
  return contents;
}

}  // namespace parlivo::exports
