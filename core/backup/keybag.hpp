#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/backup/backup_crypto.hpp"

namespace parlivo::backup {

/// The class keys of an unlocked backup keybag, by protection class.
using ClassKeys = std::map<std::uint32_t, SecretBytes>;

/// Why a keybag did not unlock.
enum class KeybagError {
  malformed,       ///< not a keybag this reader understands
  wrong_password,  ///< a class key's integrity check failed
};

/// Unlocks the `BackupKeyBag` of Manifest.plist (tag, big-endian length, value records): the
/// password's key is PBKDF2-SHA256 with DPSL/DPIC, then PBKDF2-SHA1 with SALT/ITER; each class
/// key wrapped by it (WRAP 2) is unwrapped with RFC 3394.
std::optional<ClassKeys> unlock_keybag(std::string_view keybag, std::string_view password,
                                       KeybagError* error);

/// A key stored as <protection class, 4 bytes little-endian><wrapped key> (ManifestKey, each
/// file's EncryptionKey), unwrapped with its class key.
std::optional<SecretBytes> unwrap_stored_key(const ClassKeys& keys, std::string_view stored);

}  // namespace parlivo::backup
