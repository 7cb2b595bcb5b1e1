#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/conversation.hpp"
#include "core/export/export_conversation.hpp"
#include "core/export/export_period.hpp"
#include "core/export/period_reading.hpp"

namespace parlivo::exports {

/// What an export of the same conversation and period would hold, as it would count it.
struct ConversationOverview {
  std::size_t messages = 0;            ///< entries of the transcript
  std::optional<MessageDate> first{};  ///< the first of them
  std::optional<MessageDate> last{};   ///< the last of them
  std::size_t media = 0;               ///< files written to the media folder
  std::uint64_t media_bytes = 0;       ///< their size as they are on this Mac
  std::size_t missing = 0;             ///< attachments not on this Mac
  std::size_t unreadable = 0;          ///< attachments there that cannot be read
  std::optional<LastExport> last_export{};
  /// A "since the last export" period that had to go by date (PeriodReading::database_changed).
  bool database_changed = false;
};

/// The overview of one conversation in `period`: the messages the export reads
/// (read_conversation_period) and the attachment files it would find (collect_media, without
/// conversion), from their metadata only: no file's contents are read. Fails as the export's
/// reading does; as cancelled once `cancelled` answers true. `source`, when given, is read
/// instead of the Mac's own database and Messages folder.
std::expected<ConversationOverview, ExportError> describe_conversation(
    std::string_view conversation_id, const ExportPeriod& period,
    const std::function<bool()>& cancelled, const MessagesSource* source = nullptr);

/// What the exports of several conversations in one period would hold together, one archive
/// each: every count summed over the conversations (a file two of them hold counts in both, as
/// it goes into both archives), the first and last of all their entries, the latest of their
/// exports.
struct SelectionOverview {
  ConversationOverview total{};
  std::size_t conversations = 0;
  /// Those with an export remembered, for which "since the last export" differs from the whole
  /// history.
  std::size_t exported = 0;
};

/// The overview of each conversation of `conversation_ids` (describe_conversation), summed, read
/// one after another on the calling thread, so that the work grows with their messages and their
/// number alone. Fails as soon as one conversation's reading fails; as cancelled once
/// `cancelled` answers true.
std::expected<SelectionOverview, ExportError> describe_conversations(
    std::span<const std::string> conversation_ids, const ExportPeriod& period,
    const std::function<bool()>& cancelled, const MessagesSource* source = nullptr);

}  // namespace parlivo::exports
