#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/export/export_conversation.hpp"
#include "core/export/export_memory.hpp"
#include "core/export/export_period.hpp"
#include "core/store/message_history.hpp"

namespace parlivo::exports {

/// When the conversation was last exported: the latest export of any of its chats.
struct LastExport {
  std::int64_t at = 0;       ///< unix seconds of the export
  std::int64_t through = 0;  ///< unix seconds of the last message it wrote
};

/// The greatest message of one chat when it was read, to be remembered once exported.
struct ChatTip {
  std::string chat_guid;
  std::int64_t message_rowid = 0;
  std::string message_guid;
};

/// One conversation's messages within a period, and what the next export needs to remember.
struct PeriodReading {
  std::vector<ChatMessage> messages;
  /// Instead of `messages` when only counts are wanted (PeriodContent::census).
  std::vector<store::MessageCensus> census;
  /// One per chat of the conversation that holds a message, read in the same snapshot of the
  /// database as the messages, so that what is remembered is exactly what was read.
  std::vector<ChatTip> tips;
  std::optional<LastExport> last_export;
  /// A remembered message is no longer at its ROWID (the database was built again): the chats
  /// concerned were read by date, after the last message exported from them.
  bool database_changed = false;
};

/// What a reading gives of each message.
enum class PeriodContent {
  messages,  ///< the records an export writes (read_messages)
  census,    ///< only what counts them (census_messages)
};

/// Reads the messages of `period` of the conversation, as export_conversation reads the whole
/// history (read_messages; its rules, order and senders). `since_last_export` takes, in each
/// chat, the messages whose ROWID is above the one remembered (whatever their dates), or, where
/// the remembered message is no longer at its ROWID, those dated after the last message
/// exported; a chat never exported is read whole. Fails as conversation_unreadable, or as
/// cancelled once `cancelled` answers true. A census tells `census_progress` of its messages
/// as they are read (census_messages).
std::expected<PeriodReading, ExportError> read_conversation_period(
    std::string_view conversation_id, std::string_view self_name, const ExportPeriod& period,
    const std::function<bool()>& cancelled, PeriodContent content = PeriodContent::messages,
    const store::CensusProgress& census_progress = {}, const MessagesSource* source = nullptr);

/// Remembers the export of `reading` that ended now (unix seconds `exported_at`), its last
/// written message at `through`: each chat's tip replaces what was remembered of it, the marks
/// of other chats kept. Only for a period that reaches the end.
std::error_code remember_export(const PeriodReading& reading, std::int64_t exported_at,
                                std::int64_t through);

/// One export to remember: its reading and the instant of its last written message.
struct FinishedReading {
  const PeriodReading* reading = nullptr;
  std::int64_t through = 0;
};

/// Remembers several exports that ended now, in their order, with one save of the memory: as
/// remember_export for each, one after another.
std::error_code remember_exports(std::span<const FinishedReading> finished,
                                 std::int64_t exported_at);

}  // namespace parlivo::exports
