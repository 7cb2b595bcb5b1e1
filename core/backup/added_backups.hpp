#pragma once

#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace parlivo::backup {

/// The file, in the application's data folder, that remembers the backup folders the user added
/// with the folder picker (backups kept elsewhere than backups_folder(): another disk, a copy).
std::filesystem::path added_backups_path();

/// The folders remembered, in the order they were added: absolute paths, each once. Nothing
/// when never saved or unreadable; an entry that is not an absolute path is left out.
std::vector<std::filesystem::path> remembered_backup_folders();

/// Saves `folders` as the whole list: written to a temporary file beside it, flushed and
/// renamed over it, so that a crash leaves the former list or the new one.
std::error_code remember_backup_folders(std::span<const std::filesystem::path> folders);

}  // namespace parlivo::backup
