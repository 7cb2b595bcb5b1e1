#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/media.hpp"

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

/// Every backup in backups_folder(), by folder name; other folders are left out.
std::vector<BackupInfo> list_backups();

/// Why a backup cannot be read.
enum class BackupError {
  not_found,    ///< no such backup (or the name is not one folder's name)
  in_progress,  ///< the backup has not finished
  locked,       ///< encrypted, and not unlocked
  unreadable,   ///< its manifest or messages cannot be read
};

/// The backup `folder_name` of backups_folder() as a source: sms.db (opened read-only, nothing
/// written beside it) and its attachments through Manifest.db. Unencrypted backups only.
std::expected<std::shared_ptr<const MessagesSource>, BackupError> open_backup(
    std::string_view folder_name);

/// The backup at `folder`, as open_backup reads it.
std::expected<std::shared_ptr<const MessagesSource>, BackupError> open_backup_at(
    const std::filesystem::path& folder);

}  // namespace parlivo::backup
