#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/common/c_ptr.hpp"
#include "core/export/media_collection.hpp"
#include "core/export/messages_folder.hpp"

// Kept out of this header, which its callers read for the archive alone: only the writer's
// sources talk libzip.
typedef struct zip zip_t;

namespace parlivo::exports {

struct ExportObserver;
class ConversionQueue;

/// zip_discard: the archive given up, nothing written.
void discard_archive(zip_t* archive) noexcept;

/// The error category of libzip's own failures (those that carry no errno).
const std::error_category& zip_category();

/// A ZIP archive written with libzip into a file the caller opened. Entries are only recorded
/// until commit(), which reads every source once, in the order added, straight into the archive;
/// the file descriptor stays the caller's (nothing is renamed, closed or removed here). Texts
/// are deflated on threads of their own as soon as they are added, so a text added after the
/// files is compressed while the files are read and written.
class ZipWriter {
 public:
  /// Starts a new archive in the open, empty, writable file `fd`.
  static std::expected<ZipWriter, std::error_code> create(int fd);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  /// Adds a folder entry; `name` is UTF-8 and ends without "/".
  std::error_code add_directory(std::string_view name);

  /// Adds `contents`, deflated, under the UTF-8 entry `name`, and starts deflating them at once
  /// on another thread. The bytes must stay alive and unchanged until the writer is destroyed.
  std::error_code add_text(std::string_view name, std::string_view contents);

  /// Adds the attachment `file` of `sources` under the UTF-8 entry `name`, readable by everyone
  /// and writable by its owner whatever the source's mode: stored as it is when its contents are
  /// already compressed (judged by the entry's extension), deflated otherwise. The file is
  /// opened during commit(); if it then cannot be opened or read, is no longer the file that was
  /// collected, or not of the size collected, or if it shrinks while read, commit fails and
  /// unreadable_source() names it.
  std::error_code add_file(std::string_view name, const MediaFile& file,
                           const MessagesFolder& sources);

  /// Adds the converted contents of `file`, the `index`-th file of `conversions`, under the
  /// UTF-8 entry `name`; they are taken from the queue when the entry is written.
  std::error_code add_converted_file(std::string_view name, const MediaFile& file,
                                     ConversionQueue& conversions, std::size_t index);

  /// Writes the archive. The observer hears the bytes read so far of all the entries' contents
  /// and can stop the writing (errc::operation_canceled); either way the writer is spent.
  std::error_code commit(ExportObserver* observer);

  /// After a failed commit(): the attachment whose source failed, when that was the cause.
  const MediaFile* unreadable_source() const;

  /// After commit(): the converted files whose conversion failed, each written as an empty
  /// entry under its converted name.
  const std::vector<const MediaFile*>& unconverted_files() const;

  struct Progress;
  class DeflatedText;

 private:
  ZipWriter(zip_t* archive, std::unique_ptr<Progress> progress) noexcept;

  c_ptr<zip_t, discard_archive> archive_;
  std::unique_ptr<Progress> progress_;
  // Destroyed after the archive, whose entries read them; each waits for its thread.
  std::vector<std::unique_ptr<DeflatedText>> texts_;
};

/// Whether a file name's extension marks contents that deflate would not shrink.
bool is_already_compressed(std::string_view file_name);

}  // namespace parlivo::exports
