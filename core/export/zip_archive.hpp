#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

typedef struct zip zip_t;

namespace parlivo {

struct ExportObserver;

/// The error category of libzip's own failures (those that carry no errno).
const std::error_category& zip_category();

/// A ZIP archive being written with libzip. Entries are only recorded until commit(), which
/// streams every file from disk into the archive; an archive that is destroyed uncommitted is
/// discarded and leaves no file behind.
class ZipWriter {
 public:
  /// Starts a new archive at `path`, which must not exist yet.
  static std::expected<ZipWriter, std::error_code> create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  /// Adds a folder entry; `name` is UTF-8 and ends without "/".
  std::error_code add_directory(std::string_view name);

  /// Adds the file at `source` under the UTF-8 entry `name`: stored as it is when its contents
  /// are already compressed (judged by extension), deflated otherwise.
  std::error_code add_file(std::string_view name, const std::filesystem::path& source);

  /// Writes the archive. The observer hears the bytes written so far of `content_bytes` and can
  /// stop the writing (errc::operation_canceled); either way the writer is spent afterwards.
  std::error_code commit(std::uint64_t content_bytes, ExportObserver* observer);

 private:
  explicit ZipWriter(zip_t* archive) noexcept : archive_(archive) {}

  zip_t* archive_ = nullptr;
};

/// Whether a file name's extension marks contents that deflate would not shrink.
bool is_already_compressed(std::string_view file_name);

/// Archives `export_root` (its `_chat.txt` and media folder) at `archive_path` as one top
/// folder named like `export_root`.
std::error_code write_export_archive(const std::filesystem::path& export_root,
                                     const std::filesystem::path& archive_path,
                                     ExportObserver* observer);

}  // namespace parlivo
