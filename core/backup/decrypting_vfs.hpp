#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/backup/backup_crypto.hpp"
#include "core/store/database.hpp"

namespace parlivo::backup {

/// A file of a backup: stored in the clear, or encrypted (AES-256-CBC from a zero IV, PKCS#7
/// padded) with `key`.
struct StoredFile {
  std::filesystem::path path;
  SecretBytes key;  ///< empty: stored in the clear
  std::uint64_t plain_size = 0;

  bool encrypted() const { return key.size() > 0; }
};

/// A database of a backup, and the write-ahead log ("-wal") the manifest lists beside it when
/// the phone had not merged it yet: its committed transactions are part of the database.
struct StoredDatabase {
  std::shared_ptr<const StoredFile> file;
  std::shared_ptr<const StoredFile> journal{};  ///< nothing: no log, or an empty one
};

/// Decrypts `size` bytes of plaintext from `offset` (both within the plaintext) of the file
/// `fd` encrypted with `decryptor`'s key, reading only the blocks they lie in and the one
/// before; `cipher` and `plain` are working buffers. False when the file cannot be read.
bool read_decrypted(int fd, std::uint64_t offset, unsigned char* out, std::size_t size,
                    BlockDecryptor& decryptor, std::vector<unsigned char>& cipher,
                    std::vector<unsigned char>& plain);

/// The plaintext size of an encrypted file, read from its padding (its last two blocks only);
/// nothing when it is no whole number of blocks or its padding is not valid (a wrong key, a
/// file cut short).
std::optional<std::uint64_t> padded_plain_size(const std::filesystem::path& path,
                                               std::string_view key);

/// Opens `database` read-only through a VFS that serves only its two files, from their stored
/// paths, decrypted as SQLite reads them when they are encrypted: nothing decrypted is ever
/// written to disk, and only the pages SQLite holds stay in memory. Its journal's index is kept
/// in the connection's memory (exclusive locking mode: no "-shm" file) and never checkpointed:
/// nothing is written anywhere, least of all into the backup.
std::expected<store::Database, store::StoreError> open_backup_database(StoredDatabase database,
                                                                       int threading);

}  // namespace parlivo::backup
