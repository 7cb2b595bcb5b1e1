#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/conversation.hpp"
#include "core/store/database.hpp"

/// Reading one conversation's messages into ChatMessage records.
namespace parlivo::store {

/// A raw `message.date`: nanoseconds since 2001-01-01T00:00:00Z when its magnitude exceeds
/// 10^12 (truncated toward zero to whole seconds), else seconds. The offset is the local zone's
/// (TZ when set) at that very instant, so each side of a DST change gets its own.
MessageDate message_date(std::int64_t raw);

/// One attachment from its stored file name (path), transfer name and MIME type, each empty when
/// NULL. The label is the transfer name unless blank, else the last component of the path when
/// it is an ordinary name, else "média (" + MIME type + ")" unless blank, else
/// "média indisponible"; the path is the stored file name as is, absent when empty.
AttachmentRef attachment_ref(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type);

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
/// With a `selection`, only its messages are read (selected_history_query).
std::expected<std::vector<ChatMessage>, StoreError> read_messages(
    const Database& db, std::string_view conversation_id, std::string_view self_name,
    bool filter_associated_messages, const HistorySelection* selection = nullptr);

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
