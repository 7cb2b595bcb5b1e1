#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/database.hpp"

/// The history query of a conversation: its text, its columns and its parameters.
namespace parlivo::store {

// The result columns of the history query, in order.
enum HistoryColumn : int {
  text_column,
  attributed_body_column,
  date_column,
  is_from_me_column,
  handle_column,
  filename_column,
  transfer_name_column,
  mime_type_column,
  uti_column,
  message_rowid_column,
  attachment_rowid_column,
};

/// The text of the history query: one parameter per chat (`chat_count`, each a chat's id), with
/// the clause on `associated_message_type` only when `filter_associated_messages` is set. It
/// gives one row per attachment of each message (one row with NULL attachment columns when it
/// has none), each message once however many of the chats it is joined to, in no set order:
/// read_messages orders them.
std::string message_history_query(bool filter_associated_messages, std::size_t chat_count = 1);

/// Which messages of one chat a read takes: those whose ROWID is above `after_rowid` and whose
/// instant (MessageDate::unix_seconds) is after `after_unix_seconds`. All of them by default.
struct ChatBound {
  std::int64_t after_rowid = std::numeric_limits<std::int64_t>::min();
  std::int64_t after_unix_seconds = std::numeric_limits<std::int64_t>::min();
};

/// The part of a conversation a read takes: the messages of [from, before) in unix seconds (as
/// MessageDate::unix_seconds tells them), within each chat's bound. `chats` holds one bound per
/// chat id of the conversation, in order, or none: every message of every chat.
struct HistorySelection {
  std::int64_t from_unix_seconds = std::numeric_limits<std::int64_t>::min();
  std::int64_t before_unix_seconds = std::numeric_limits<std::int64_t>::max();
  std::vector<ChatBound> chats{};
};

/// The history query of a selection: one parameter per chat read whole (its id), then the first
/// and last raw date (chat_message_join.message_date) the period may hold in nanoseconds, the
/// same again for raw dates in seconds (none of these when no chat is read whole), then three
/// per chat with a bound of its own (its id, the ROWID and the instant in seconds since 2001 it
/// starts after), then the first second since 2001 taken and the first one left out. The same
/// rows as message_history_query otherwise.
std::string selected_history_query(bool filter_associated_messages, std::size_t unbounded_chats,
                                   std::size_t bounded_chats);

/// The chat ids a conversation id names: one chat's ROWID, or several joined by "," when the
/// listing put one person's chats together. Each id once, in order; never parsed further.
std::vector<std::string_view> conversation_chat_ids(std::string_view conversation_id);

// The history statement of the conversation's chats, its parameters bound: the selection's
// when there is one.
std::expected<Statement, StoreError> history_statement(const Database& db,
                                                       std::string_view conversation_id,
                                                       bool filter_associated_messages,
                                                       const HistorySelection* selection);

// The same, lent by `statements` (prepared once per query on `db`).
std::expected<StatementCache::Lent, StoreError> history_statement(
    StatementCache& statements, const Database& db, std::string_view conversation_id,
    bool filter_associated_messages, const HistorySelection* selection);

}  // namespace parlivo::store
