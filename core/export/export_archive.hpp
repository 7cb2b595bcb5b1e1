#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/export/media_collection.hpp"

namespace parlivo::exports {

struct ExportObserver;

/// What one export's archive holds: one top folder with `_chat.txt` and the media folder.
struct ArchiveContents {
  std::string root_name;
  std::string_view transcript;
  const MediaSummary& media;  ///< files in the order of their entries
  /// The open folder where converted movies are made, nameless, before they are archived: the
  /// output folder, whose volume is the one meant to take gigabytes.
  int scratch_folder = -1;
};

/// Why the export archive was not written.
struct ArchiveFailure {
  std::error_code error;
  /// The media file whose source failed, when that was the cause: the archive can be written
  /// again without it.
  const MediaFile* unreadable = nullptr;
  /// The media files whose conversion failed (the error is then empty): the archive is to be
  /// written again with them as they are, under their own names (copy_as_they_are).
  std::vector<const MediaFile*> unconverted{};
};

/// Writes the export archive into the open file `archive_fd`, from its start: the top folder
/// and the media folder (mode 0755, present even when empty), every media file in it (mode
/// 0644), and last `_chat.txt` (mode 0644), deflated meanwhile on another core.
std::expected<void, ArchiveFailure> write_export_archive(int archive_fd,
                                                         const ArchiveContents& contents,
                                                         ExportObserver* observer);

}  // namespace parlivo::exports
