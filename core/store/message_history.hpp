#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/store/database.hpp"
#include "core/store/history_statement.hpp"

/// Reading one conversation's messages into ChatMessage records.
namespace parlivo::store {

/// All messages of the chats that `conversation_id` names (each id bound as text, never
/// parsed), each message once, in ascending order of date, then of ROWID. Tapbacks and other
/// associated messages (types 2000–3999) are left out when `filter_associated_messages` is set,
/// which the caller sets from column_exists(db, ProbedTable::message, "associated_message_type").
/// Messages from the user (is_from_me = 1) get `self_name` as sender, all of them one shared
/// copy; the messages of one handle share one copy too. Each message carries one AttachmentRef
/// per attachment row, in id order; none when it has no attachment row (or only a join to a row
/// that is gone). Texts, handles and attachment fields that are not valid UTF-8 are decoded with
/// U+FFFD in place of each malformed sequence. Fails as a whole on any query failure or any row
/// that breaks a column rule; an unreadable `attributedBody` only means "no text". The rows are
/// mapped to messages on a thread of its own while the calling thread steps the statement.
/// With a `selection`, only its messages are read (selected_history_query). With `statements`,
/// the statement is lent by them (prepared once per query on `db`).
std::expected<std::vector<ChatMessage>, StoreError> read_messages(
    const Database& db, std::string_view conversation_id, std::string_view self_name,
    bool filter_associated_messages, const HistorySelection* selection = nullptr,
    StatementCache* statements = nullptr);

/// What an overview needs of one message: what orders it, whether its text makes an entry of
/// the transcript, and its attachments.
struct MessageCensus {
  std::int64_t raw_date = 0;  ///< `message.date` as stored (message_date gives its instant)
  std::int64_t rowid = 0;
  bool has_text = false;  ///< a text that read_messages would give, not blank
  std::vector<AttachmentRef> attachments{};
};

/// The messages read_messages would give (the same statement and column rules, the same
/// selection), without their texts, senders or dates: for counting them. Each message once, in
/// the order SQLite gives the rows. `complete`, when given, is told as the read goes of each run
/// of messages [first, end) of the census that no later row can change, so that their
/// attachments may be looked at (and moved out) while the rest is read.
using CensusProgress =
    std::function<void(std::vector<MessageCensus>& census, std::size_t first, std::size_t end)>;
std::expected<std::vector<MessageCensus>, StoreError> census_messages(
    const Database& db, std::string_view conversation_id, bool filter_associated_messages,
    const HistorySelection* selection = nullptr, const CensusProgress& complete = {});

}  // namespace parlivo::store
