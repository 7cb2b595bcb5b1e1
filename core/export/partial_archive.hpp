#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "core/common/file_descriptor.hpp"

namespace parlivo {

/// The archive while it is written: a hidden file ".parlivo-archive-<nanoseconds>.partial" in the
/// output folder, of fixed length whatever the title, so that a half-written archive never
/// carries the final name. It holds an advisory lock on the file for as long as it lives, which
/// tells other exports that it is still being written. Unless released, it removes the file
/// (before the lock goes) when it goes out of scope: every way out of an export takes it along.
class PartialArchive {
 public:
  /// Creates a new, empty, locked partial archive in `folder`.
  static std::expected<PartialArchive, std::error_code> create(const std::filesystem::path& folder);

  PartialArchive(PartialArchive&& other) noexcept;
  PartialArchive& operator=(PartialArchive&&) = delete;
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  ~PartialArchive();

  int fd() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }

  /// The file took its final name: nothing is left to remove.
  void release() { path_.clear(); }

 private:
  PartialArchive(std::filesystem::path path, FileDescriptor file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  FileDescriptor file_;
};

/// Removes from `folder` the partial archives that exports ended by a crash left there: those
/// whose lock nobody holds. One that another running export (of any process) is writing is
/// locked and stays. Failures are ignored: this only tidies up.
void remove_abandoned_partial_archives(const std::filesystem::path& folder);

}  // namespace parlivo
