#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/keybag.hpp"
#include "core/export/messages_folder.hpp"

/// Phone backups (as the Finder or idevicebackup2 make them) as a source of conversations: the
/// phone's sms.db and attachment files, found only through the backup's Manifest.db.
namespace parlivo::backup {

/// What a backup folder says of itself.
struct BackupInfo {
  std::string folder_name;
  std::string device_name;
  std::optional<std::int64_t> last_backup;  ///< seconds since 1970, UTC
  std::string system_version;
  bool encrypted = false;
  /// Status.plist does not say the backup finished: it is shown, never opened.
  bool in_progress = false;
};

/// HOME/Library/Application Support/MobileSync/Backup.
std::filesystem::path backups_folder();

/// What `folder` says of itself; nothing for a folder that is not a readable backup (no
/// Manifest.db nor Manifest.plist, no readable Info.plist).
std::optional<BackupInfo> read_backup_info(const std::filesystem::path& folder);

/// The folder of `folder_name` in backups_folder(), when it is one folder's own name (never a
/// path) and that folder is there, not a link.
std::optional<std::filesystem::path> named_backup_folder(std::string_view folder_name);

/// Every backup in backups_folder(), by folder name; other folders are left out.
std::vector<BackupInfo> list_backups();

/// Why a backup cannot be read.
enum class BackupError {
  not_found,    ///< no such backup (or the name is not one folder's name)
  in_progress,  ///< the backup has not finished
  locked,       ///< encrypted, and not unlocked
  /// Its manifest or messages cannot be read: sms.db, or the journal the manifest lists beside
  /// it (whose messages would be left out), missing or cut short.
  unreadable,
};

/// The backup `folder_name` of backups_folder() as a source: sms.db (opened read-only, nothing
/// written beside it), with the messages of its journal (sms.db-wal) when the phone had not
/// merged it, and its attachments through Manifest.db. An encrypted backup needs the
/// `keys` unlock_backup gave: its Manifest.db and sms.db are then read through a decrypting
/// SQLite VFS, and its attachments decrypted as the archive reads them (photos and voice
/// messages converted in memory, movies copied as they are).
std::expected<std::shared_ptr<const exports::MessagesSource>, BackupError> open_backup(
    std::string_view folder_name, std::shared_ptr<const ClassKeys> keys = nullptr);

/// The backup at `folder`, as open_backup reads it.
std::expected<std::shared_ptr<const exports::MessagesSource>, BackupError> open_backup_at(
    const std::filesystem::path& folder, std::shared_ptr<const ClassKeys> keys = nullptr);

enum class UnlockError {
  not_found,
  in_progress,
  not_encrypted,
  wrong_password,
  unreadable,  ///< no keybag, or keys that do not open the manifest
};

/// The class keys of the encrypted backup `folder_name`, unlocked with `password` (which is
/// kept nowhere); its manifest is checked to open with them.
std::expected<std::shared_ptr<const ClassKeys>, UnlockError> unlock_backup(
    std::string_view folder_name, std::string_view password);

/// The same for the backup at `folder`.
std::expected<std::shared_ptr<const ClassKeys>, UnlockError> unlock_backup_at(
    const std::filesystem::path& folder, std::string_view password);

}  // namespace parlivo::backup
