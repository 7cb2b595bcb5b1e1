#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <system_error>

namespace parlivo::exports {

/// How far the last export whose period reached the end read one chat.
struct ChatExportMark {
  std::int64_t message_rowid = 0;  ///< the greatest message ROWID then in the chat
  std::string message_guid;        ///< that message's guid, to tell whether the ROWID still holds
  std::int64_t exported_at = 0;    ///< unix seconds of the export
  std::int64_t through = 0;        ///< unix seconds of the last message the export wrote
};

/// The marks of every chat ever exported, by the chat's guid: a chat's ROWID may name another
/// chat once the Messages database has been built again, its guid does not.
using ExportMemory = std::map<std::string, ChatExportMark, std::less<>>;

/// The file that holds the memory, in the application's data folder.
std::filesystem::path export_memory_path();

/// What was last saved of each of `chat_guids` (by any instance of the application), those never
/// exported left out; nothing when never saved or unreadable (entries that break a rule are left
/// out). The file is read once per process, and again only when another process changed it.
ExportMemory remembered_marks(std::span<const std::string> chat_guids);

/// Saves `marks` over what was remembered of their chats, every other chat's kept. The marks are
/// appended to the file and flushed, so that an export of one conversation writes a few bytes
/// whatever the number of chats remembered; once the file holds twice as many lines as chats
/// (or a line was cut by a crash), it is written again whole, to a temporary file beside it that
/// is flushed and renamed over it. A crash leaves the former memory or the new one.
std::error_code remember_marks(const ExportMemory& marks);

}  // namespace parlivo::exports
