#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>

namespace parlivo {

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

/// The memory as last saved; empty when never saved or unreadable (its entries that break a
/// rule are left out).
ExportMemory load_export_memory();

/// Replaces the saved memory with `memory` as one whole: written to a temporary file beside it,
/// flushed, then renamed over it, so that a crash leaves the former memory or the new one.
std::error_code save_export_memory(const ExportMemory& memory);

}  // namespace parlivo
