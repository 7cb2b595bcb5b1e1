#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/common/file_descriptor.hpp"
#include "core/store/database.hpp"

namespace parlivo::exports {

/// Where an attachment's stored path points on this machine: "~/" is taken from HOME (or
/// dropped when HOME is unset, leaving a path relative to the working directory). Nothing for a
/// path with a ".." component: Messages never stores one, so it is not followed.
std::optional<std::filesystem::path> attachment_source_path(std::string_view stored_path);

/// Why an attachment file is not read.
enum class SourceProblem {
  missing,     ///< not on this Mac: gone, only in iCloud, or outside the Messages folder
  unreadable,  ///< there, but no regular file that can be read (folder, loop, permission, …)
};

/// How the bytes of an attachment file stored encrypted (in an encrypted phone backup) are
/// read: decrypted as they are read, never written anywhere in the clear.
class SourceDecryption {
 public:
  virtual ~SourceDecryption() = default;
  /// The size of the plaintext.
  virtual std::uint64_t plain_size() const = 0;
  /// Up to `size` bytes of plaintext from `offset`, read from the encrypted file `fd`: how many
  /// (0 at the end), or the errno of the failure. Safe to call from several threads.
  virtual std::expected<std::size_t, int> read(int fd, std::uint64_t offset, char* into,
                                               std::size_t size) const = 0;
};

/// The whole plaintext of the encrypted file `fd`, decrypted into memory through `decryption`
/// (never anywhere on disk): the errno of a failure, ESTALE for a file cut short.
std::expected<std::string, int> read_decrypted_whole(const SourceDecryption& decryption, int fd);

/// An attachment file opened for reading, with what its descriptor says about it. For a file
/// stored encrypted, `decryption` reads it and `status.st_size` is its plaintext's size.
struct OpenedSource {
  FileDescriptor fd;
  struct stat status{};
  std::shared_ptr<const SourceDecryption> decryption{};
};

/// The user's Messages folder, opened once per export: attachment files are read only when they
/// really lie inside it, whatever their stored path says and wherever links in it point.
class MessagesFolder {
 public:
  /// Where a source that is not the Mac's Messages folder (a phone backup) keeps the file of a
  /// stored path: a path relative to its folder, or why there is none.
  using Lookup =
      std::function<std::expected<std::filesystem::path, SourceProblem>(std::string_view)>;

  /// Opens HOME/Library/Messages (Library/Messages in the working directory without HOME). When
  /// it cannot be opened, no attachment is on this Mac.
  static MessagesFolder open();

  /// Where the file of `stored_path` lies inside the folder, every symbolic link resolved:
  /// missing when it does not exist or lies elsewhere, unreadable when its path cannot be
  /// resolved inside the folder (a loop of links, a name too long, a file on the way, no
  /// permission).
  std::expected<std::filesystem::path, SourceProblem> locate(std::string_view stored_path) const;

  /// Opens the regular file at `inside` (as locate gives it) relative to the folder, following
  /// no symbolic link and never waiting (a FIFO put there answers at once), and checks the type
  /// on the opened descriptor, which is the one to read. A dataless file (kept in iCloud; reading
  /// it would start a download) is missing.
  std::expected<OpenedSource, SourceProblem> open_file(const std::filesystem::path& inside) const;

  /// How a file found by a Lookup is decrypted; nothing for a file stored in the clear.
  using Decryptions =
      std::function<std::shared_ptr<const SourceDecryption>(const std::filesystem::path& inside)>;

  /// The folder `folder` (no symbolic link), whose files are found only through `lookup`,
  /// never from the stored path itself, and decrypted through `decryptions` when given.
  static MessagesFolder open_with_lookup(const std::filesystem::path& folder, Lookup lookup,
                                         Decryptions decryptions = {});

 private:
  MessagesFolder(FileDescriptor fd, std::filesystem::path real_path,
                 std::filesystem::path lexical_path)
      : fd_(std::move(fd)),
        real_path_(std::move(real_path)),
        lexical_path_(std::move(lexical_path)) {}

  FileDescriptor fd_;
  std::filesystem::path real_path_;     ///< every link resolved
  std::filesystem::path lexical_path_;  ///< absolute, as HOME names it
  Lookup lookup_;                       ///< set for a source that is not the Mac's folder
  Decryptions decryptions_;
};

/// Where one export or listing reads: the Mac's own database and Messages folder when absent.
struct MessagesSource {
  store::DatabaseOpener open_database;
  std::function<MessagesFolder()> open_folder;
  /// The source's own address book (a phone backup's), when it has one.
  store::DatabaseOpener open_address_book{};
};

}  // namespace parlivo::exports
