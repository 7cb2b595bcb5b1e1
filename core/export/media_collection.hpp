#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/export/messages_folder.hpp"
#include "core/media/media_conversion.hpp"

namespace parlivo::exports {

struct ExportObserver;

/// One attachment file that goes into the archive, as it was found when collected.
struct MediaFile {
  std::string name;              ///< its name in the media folder
  std::filesystem::path source;  ///< inside the Messages folder
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  /// What it becomes in the archive; its `name` already has the converted format's extension.
  media::MediaConversion conversion = media::MediaConversion::none;
  /// What its conversion takes in memory beyond its own bytes (media::MediaPlan).
  std::uint64_t working_memory = 0;
  /// The name its first attachment asked for, which it takes when its conversion fails.
  std::string wished_name;
};

/// What media collection found.
struct MediaSummary {
  /// The files to archive, sorted by name (the order of the archive's media entries), each
  /// file of this machine once however many attachments name it.
  std::vector<MediaFile> files;
  /// Where the files are read from while the archive is written (never null).
  std::shared_ptr<const MessagesFolder> sources;
  /// Attachments with a stored path whose file is not on this Mac.
  std::size_t missing = 0;
  /// Attachments whose file is there but cannot be read.
  std::size_t unreadable = 0;
};

/// Finds every attachment of `messages` (read order, then list order) in the Messages folder,
/// names it in the media folder, and keeps in each message only the attachments found, their
/// labels rewritten to "Médias/<name>". Attachments that name one file (same device and inode)
/// share its name. Each attachment left out is counted as missing or unreadable; only a cancel
/// (`errc::operation_canceled`) asked between two files stops the collection.
/// Link preview payloads are dropped without a trace, their message's text kept. With
/// `convert_media`, each file that converts is named with its converted format's extension.
/// `source`, when given, is where the files are found instead of the Mac's Messages folder.
/// `opened_folder`, when given, is that folder already opened (for several exports of one
/// source), looked in instead of opening it again.
std::expected<MediaSummary, std::error_code> collect_media(
    std::vector<ChatMessage>& messages, ExportObserver* observer = nullptr,
    bool convert_media = false, const MessagesSource* source = nullptr,
    std::shared_ptr<const MessagesFolder> opened_folder = nullptr);

/// The folder `source` reads attachments from (the Mac's Messages folder when null), opened.
std::shared_ptr<const MessagesFolder> open_messages_folder(const MessagesSource* source);

/// Archives `files`, elements of `media.files` whose conversion failed, as they are after all:
/// each takes the name its attachment asked for (made unique among the other files' names)
/// with its own extension, and every attachment naming it is rewritten to that name; `media`'s
/// files are sorted by name again.
void copy_as_they_are(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files);

/// Leaves `files` (elements of media.files) out of the export after all, their sources having
/// failed when they were read: removes them from `media` and every attachment naming one of
/// them from `messages`, in one pass over each. Returns how many attachments named them.
std::size_t leave_out(std::vector<ChatMessage>& messages, MediaSummary& media,
                      const std::vector<const MediaFile*>& files);

}  // namespace parlivo::exports
