#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "core/common/file_descriptor.hpp"

namespace parlivo::exports {

/// The archive while it is written: a hidden file ".parlivo-archive-<nanoseconds>.partial" in the
/// output folder, of fixed length whatever the title, so that a half-written archive never
/// carries the final name. It holds an advisory lock on the file for as long as it lives, which
/// tells other exports that it is still being written. Unless released, it removes the file
/// (before the lock goes) when it goes out of scope: every way out of an export takes it along.
/// Everything is done relative to the open output folder, so that a folder moved or relinked
/// meanwhile still gets its own file removed, and no other.
class PartialArchive {
 public:
  /// Creates a new, empty, locked partial archive in the open folder `folder_fd`, which must
  /// stay open as long as the partial archive lives.
  static std::expected<PartialArchive, std::error_code> create(int folder_fd);

  PartialArchive(PartialArchive&& other) noexcept;
  PartialArchive& operator=(PartialArchive&&) = delete;
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  ~PartialArchive();

  int fd() const { return file_.get(); }
  /// Its name in the output folder.
  const std::string& name() const { return name_; }

  /// The file took its final name: nothing is left to remove.
  void release() { name_.clear(); }

 private:
  PartialArchive(int folder_fd, std::string name, FileDescriptor file)
      : folder_fd_(folder_fd), name_(std::move(name)), file_(std::move(file)) {}

  int folder_fd_;
  std::string name_;
  FileDescriptor file_;
};

/// Removes from the open folder `folder_fd` the partial archives that exports ended by a crash
/// left there: regular files of this user named exactly as PartialArchive names them, whose
/// lock nobody holds. One that another running export (of any process) is writing is locked and
/// stays; a look-alike of someone else (".parlivo-archive-notes.partial") is never touched.
/// Failures are ignored: this only tidies up.
void remove_abandoned_partial_archives(int folder_fd);

/// The same tidy-up, once per folder (by device and inode) for the life of the process: the ZIPs
/// of many conversations made one after another into one folder would otherwise list it again
/// for each, at a cost that grows with every ZIP already there. What a crash of another process
/// leaves meanwhile is tidied up at the next launch.
void remove_abandoned_partial_archives_once(int folder_fd);

}  // namespace parlivo::exports
