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

/// A file of an encrypted backup: AES-256-CBC from a zero IV, PKCS#7 padded.
struct EncryptedFile {
  std::filesystem::path path;
  SecretBytes key;
  std::uint64_t plain_size = 0;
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

/// Opens `file` as a read-only SQLite database whose pages are decrypted as SQLite reads them:
/// nothing decrypted is ever written to disk, and only the pages SQLite holds stay in memory.
std::expected<store::Database, store::StoreError> open_encrypted_database(
    std::shared_ptr<const EncryptedFile> file, int threading);

}  // namespace parlivo::backup
