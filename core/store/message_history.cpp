#include "core/store/message_history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/common/text.hpp"
#include "core/store/attributed_body.hpp"
#include "core/store/column_reader.hpp"

namespace parlivo::store {

namespace {

constexpr std::int64_t kNanosecondsThreshold = 1'000'000'000'000;
constexpr std::int64_t kUnixTimeOf2001 = 978'307'200;

// One row per attachment of each message, each field its own column, so that nothing stored in
// a field can reach another field or another attachment. A message without attachment rows
// still gives one row, its attachment columns NULL (the LEFT JOINs). The messages are picked by
// membership in the chats rather than joined to them, so that a message joined to two of the
// chats read together comes once. There is no ORDER BY: SQLite would copy every row, texts and
// archived bodies included, into its sorter and through a temporary file, where the reader
// only has to order two integers per message and one per attachment (see HistoryReader).
constexpr std::string_view kQueryHead =
    "SELECT m.text, m.attributedBody, m.date, m.is_from_me, COALESCE(h.id, ''),\n"
    "                 a.filename, a.transfer_name, a.mime_type, a.uti, m.ROWID, a.ROWID\n"
    "         FROM message m\n"
    "         LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "         LEFT JOIN message_attachment_join maj ON maj.message_id = m.ROWID\n"
    "         LEFT JOIN attachment a ON a.ROWID = maj.attachment_id\n"
    "         WHERE m.ROWID IN (SELECT cmj.message_id FROM chat_message_join cmj\n"
    "                           WHERE cmj.chat_id IN (";
constexpr std::string_view kChatsTail =
    "))\n"
    "           ";
constexpr std::string_view kAssociatedMessageClause =
    "AND COALESCE(m.associated_message_type, 0) NOT BETWEEN 2000 AND 3999";
constexpr std::string_view kQueryTail =
    "\n"
    "           AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL OR a.ROWID IS NOT NULL)";
// The join rows of the chats, counted on the join table's key alone: at least as many as the
// messages read, so that their list is made at its size at once rather than grown.
constexpr std::string_view kJoinCountHead =
    "SELECT COUNT(*) FROM chat_message_join WHERE chat_id IN (";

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

// The last component of a file-system path when it is an ordinary name: empty and "."
// components are skipped, and a path ending in ".." (or made only of a root or ".") has none.
std::optional<std::string_view> ordinary_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") last = component;
    begin = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The label of an attachment: the transfer name, else the file name from the path, else the
// MIME type, else the fixed "unavailable" text.
std::string attachment_label(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type) {
  if (!text::is_blank(transfer_name)) return std::string(transfer_name);
  if (const auto name = filename.empty() ? std::nullopt : ordinary_file_name(filename)) {
    return std::string(*name);
  }
  if (!text::is_blank(mime_type)) return "média (" + std::string(mime_type) + ")";
  return "média indisponible";
}

// `trimmed` (valid UTF-8, already trimmed) with U+FFFC removed and trimmed again; nothing when
// that leaves nothing. Without U+FFFC, the text is kept as it is.
std::optional<std::string> cleaned(std::string_view trimmed) {
  static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";
  if (trimmed.find(kObjectReplacement) == std::string_view::npos) {
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  const std::string stripped = text::strip_object_replacement(trimmed);
  const std::string_view text = text::trim(stripped);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The text of the message, from `m.text` (valid UTF-8) when it is not blank, else from the
// archived body, which is decoded only then.
std::optional<std::string> message_text(sqlite3_stmt* row, std::optional<std::string_view> plain) {
  if (plain) {
    if (const std::string_view trimmed = text::trim(*plain); !trimmed.empty()) {
      return cleaned(trimmed);
    }
  }
  const auto body = lenient_blob(row, attributed_body_column);
  if (!body) return std::nullopt;
  // The decoder answers a trimmed text.
  const auto decoded = find_attributed_body_text(*body);
  if (!decoded) return std::nullopt;
  return cleaned(*decoded);
}

// message_date without tzset: the caller has made the current TZ count already.
MessageDate date_in_current_zone(std::int64_t raw) {
  const std::int64_t seconds =
      (raw > kNanosecondsThreshold || raw < -kNanosecondsThreshold) ? raw / 1'000'000'000 : raw;
  const std::int64_t unix_seconds = seconds + kUnixTimeOf2001;
  const auto instant = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Every instant reachable here lies within the years localtime_r handles; should it still
  // refuse one, UTC is the only offset that can be told.
  const std::int32_t offset =
      localtime_r(&instant, &local) ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  return MessageDate{.unix_seconds = unix_seconds, .utc_offset_seconds = offset};
}

// Hashes a std::string key and a std::string_view probe alike, so that looking a row's value up
// copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Maps the rows of the history query to messages. The rows come in the order SQLite finds
// cheapest: the rows of one message follow one another, but neither the messages nor the
// attachments of a message are in any order, so both are put in order once every row is read.
class HistoryReader {
 public:
  HistoryReader(std::string_view self_name, std::size_t most_messages)
      : self_name_(self_name), self_(self_name) {
    messages_.reserve(most_messages);
    keys_.reserve(most_messages);
  }

  // Maps one row: a new message, or one more attachment of the message of the previous row.
  std::expected<void, StoreError> append_row(sqlite3_stmt* row) {
    const auto rowid = integer(row, message_rowid_column);
    if (!rowid) return std::unexpected(rowid.error());
    auto attachment = attachment_of_row(row);
    if (!attachment) return std::unexpected(attachment.error());
    if (keys_.empty() || *rowid != keys_.back().rowid) {
      if (auto appended = append_message(row, *rowid); !appended) return appended;
    }
    if (*attachment) {
      attachments_.push_back(PendingAttachment{
          .slot = keys_.size() - 1,
          .id = (*attachment)->first,
          .attachment = std::move((*attachment)->second),
      });
    }
    return {};
  }

  // The messages in order of date, then ROWID, each once, each with its attachments in order
  // of id.
  std::vector<ChatMessage> take_messages() {
    hand_out_attachments(put_messages_in_order());
    // Join rows to messages that are gone, or left out, would otherwise hold room for nothing.
    if (messages_.size() < messages_.capacity() / 2) messages_.shrink_to_fit();
    return std::move(messages_);
  }

 private:
  // What orders a message: its raw date, then its ROWID. keys_[slot] belongs to messages_[slot]
  // as read.
  struct MessageKey {
    std::int64_t date;
    std::int64_t rowid;
  };
  // An attachment as read, until it joins its message: the place of that message as read, and
  // the attachment's ROWID, which orders the attachments of one message.
  struct PendingAttachment {
    std::size_t slot;
    std::int64_t id;
    AttachmentRef attachment;
  };

  std::expected<void, StoreError> append_message(sqlite3_stmt* row, std::int64_t rowid) {
    const auto plain = optional_bytes(row, text_column);
    if (!plain) return std::unexpected(plain.error());
    std::optional<std::string> text = message_text(
        row, *plain ? std::optional(valid_text(**plain, decoded_text_)) : std::nullopt);

    const auto raw_date = integer(row, date_column);
    const auto is_from_me = integer(row, is_from_me_column);
    const auto handle = optional_bytes(row, handle_column);
    if (!raw_date || !is_from_me || !handle || !*handle) {
      return std::unexpected(StoreError::malformed_row);
    }
    keys_.push_back(MessageKey{.date = *raw_date, .rowid = rowid});
    messages_.push_back(ChatMessage{
        .sender = *is_from_me == 1 ? self_ : other_sender(**handle),
        .text = text ? std::move(*text) : std::string(),
        .attachments = {},
        .date = date_in_current_zone(*raw_date),
    });
    return {};
  }

  // Sorts the messages by (date, ROWID) in place and gives the place each slot's message went
  // to; nothing when none moved. A ROWID read twice, which one reading of the chats never gives,
  // would still make one message: its attachments all go to the first copy.
  std::vector<std::size_t> put_messages_in_order() {
    const std::size_t count = keys_.size();
    // By (date, ROWID), then by the place read, so that a ROWID read twice keeps its first copy
    // first.
    const auto precedes = [this](std::size_t a, std::size_t b) {
      return std::tie(keys_[a].date, keys_[a].rowid, a) <
             std::tie(keys_[b].date, keys_[b].rowid, b);
    };
    // Most histories come out of SQLite in order already: nothing to move then.
    bool strictly_ascending = true;
    for (std::size_t slot = 1; slot < count && strictly_ascending; ++slot) {
      strictly_ascending = keys_[slot - 1].rowid != keys_[slot].rowid && precedes(slot - 1, slot);
    }
    if (strictly_ascending) return {};

    // order[k]: the slot whose message goes to place k; the second copies of a message last,
    // to be cut off.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, precedes);
    std::vector<std::size_t> second_copies;
    std::vector<std::size_t> positions(count);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = order[i];
      if (i > 0 && keys_[slot].rowid == keys_[order[kept - 1]].rowid) {
        positions[slot] = kept - 1;
        second_copies.push_back(slot);
        continue;
      }
      positions[slot] = kept;
      order[kept++] = slot;
    }
    std::ranges::copy(second_copies, order.begin() + static_cast<std::ptrdiff_t>(kept));
    apply_order(order);
    messages_.resize(kept);
    return positions;
  }

  // Moves each message to its place along the cycles of the permutation `order`, so that no
  // second list of messages is ever made.
  void apply_order(std::vector<std::size_t>& order) {
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      ChatMessage held = std::move(messages_[start]);
      std::size_t place = start;
      while (order[place] != start) {
        const std::size_t from = order[place];
        messages_[place] = std::move(messages_[from]);
        order[place] = place;
        place = from;
      }
      messages_[place] = std::move(held);
      order[place] = place;
    }
  }

  // Gives each message, at the place `positions` gives its slot (its slot itself when empty),
  // its attachments in order of id; the same attachment joined twice to one message is given
  // once.
  void hand_out_attachments(const std::vector<std::size_t>& positions) {
    const auto place_of = [&positions](std::size_t slot) {
      return positions.empty() ? slot : positions[slot];
    };
    const auto precedes = [&](const PendingAttachment& a, const PendingAttachment& b) {
      return std::pair(place_of(a.slot), a.id) < std::pair(place_of(b.slot), b.id);
    };
    if (!std::ranges::is_sorted(attachments_, precedes)) {
      std::ranges::sort(attachments_, precedes);
    }
    const PendingAttachment* previous = nullptr;
    for (PendingAttachment& pending : attachments_) {
      const bool repeated = previous != nullptr &&
                            place_of(previous->slot) == place_of(pending.slot) &&
                            previous->id == pending.id;
      if (!repeated) {
        messages_[place_of(pending.slot)].attachments.push_back(std::move(pending.attachment));
      }
      previous = &pending;
    }
    attachments_ = {};
  }

  // The attachment of the current row with its ROWID; none when the message has no attachment
  // row (or a join to a row that is gone): a placeholder there would name no file, and only
  // cost memory.
  std::expected<std::optional<std::pair<std::int64_t, AttachmentRef>>, StoreError>
  attachment_of_row(sqlite3_stmt* row) {
    const auto is_null = [row](int column) {
      return sqlite3_value_type(sqlite3_column_value(row, column)) == SQLITE_NULL;
    };
    // Without an attachment row (most messages) the one ROWID column tells it.
    if (is_null(attachment_rowid_column) ||
        (is_null(filename_column) && is_null(transfer_name_column) && is_null(mime_type_column) &&
         is_null(uti_column))) {
      return std::nullopt;
    }
    const auto id = integer(row, attachment_rowid_column);
    const auto filename = text_of_any_value(row, filename_column, decoded_filename_);
    const auto transfer_name = text_of_any_value(row, transfer_name_column, decoded_transfer_name_);
    const auto mime_type = text_of_any_value(row, mime_type_column, decoded_mime_type_);
    const auto uti = text_of_any_value(row, uti_column, decoded_uti_);
    if (!id || !filename || !transfer_name || !mime_type || !uti) {
      return std::unexpected(StoreError::malformed_row);
    }
    AttachmentRef attachment = attachment_ref(*filename, *transfer_name, *mime_type);
    attachment.uti = *uti;
    return std::pair(*id, std::move(attachment));
  }

  // The sender of a message the user did not write, from its handle's stored bytes: one shared
  // text per distinct handle, so that a handle is held once however many messages it wrote.
  // A handle that reads as the self name (a chat with oneself, or a self name that is a handle)
  // is told apart from the user's own lines.
  SharedText other_sender(std::string_view stored) {
    // Consecutive messages mostly come from the same handle.
    if (last_handle_ != nullptr && *last_handle_ == stored) return last_sender_;
    const std::string_view handle = valid_text(stored, decoded_handle_);
    auto found = senders_.find(handle);
    if (found == senders_.end()) {
      const std::string key(handle);
      const SharedText sender = key == self_name_ ? SharedText(key + " (" + key + ")") : key;
      found = senders_.emplace(key, sender).first;
    }
    last_handle_ = &found->first;
    last_sender_ = found->second;
    return last_sender_;
  }

  std::string_view self_name_;
  SharedText self_;
  // Each distinct handle (as decoded) and its sender; the last one used is remembered by its
  // node, whose key never moves.
  std::unordered_map<std::string, SharedText, TextHash, std::equal_to<>> senders_;
  const std::string* last_handle_ = nullptr;
  SharedText last_sender_;
  // Lossy decodings of the current row's malformed values, one per column.
  std::string decoded_text_;
  std::string decoded_handle_;
  std::string decoded_filename_;
  std::string decoded_transfer_name_;
  std::string decoded_mime_type_;
  std::string decoded_uti_;
  std::vector<ChatMessage> messages_;
  std::vector<MessageKey> keys_;
  std::vector<PendingAttachment> attachments_;
};

// "?1, ?2, …": one parameter per chat.
void append_parameters(std::string& query, std::size_t chat_count) {
  for (std::size_t i = 1; i <= chat_count; ++i) {
    if (i > 1) query += ", ";
    query += '?';
    query += std::to_string(i);
  }
}

// Binds each chat id as text to the parameter of its place.
std::expected<void, StoreError> bind_chat_ids(sqlite3_stmt* statement,
                                              const std::vector<std::string_view>& chat_ids) {
  if (sqlite3_bind_parameter_count(statement) != static_cast<int>(chat_ids.size())) {
    return std::unexpected(StoreError::prepare_failed);
  }
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    // A null pointer would bind NULL; an empty id must stay the empty text.
    const std::string_view id = chat_ids[i];
    if (sqlite3_bind_text64(statement, static_cast<int>(i + 1), id.empty() ? "" : id.data(),
                            id.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      return std::unexpected(StoreError::bind_failed);
    }
  }
  return {};
}

// How many messages the read may give at most; nothing when that cannot be told, which only
// means the list grows as it is read.
std::optional<std::size_t> most_messages(const Database& db,
                                         const std::vector<std::string_view>& chat_ids) {
  std::string query(kJoinCountHead);
  append_parameters(query, chat_ids.size());
  query += ")";
  auto statement = prepare(db, query);
  if (!statement || !bind_chat_ids(statement->get(), chat_ids)) return std::nullopt;
  if (sqlite3_step(statement->get()) != SQLITE_ROW) return std::nullopt;
  const auto count = integer(statement->get(), 0);
  if (!count || *count < 0) return std::nullopt;
  return static_cast<std::size_t>(*count);
}

}  // namespace

std::vector<std::string_view> conversation_chat_ids(std::string_view conversation_id) {
  std::vector<std::string_view> ids;
  while (true) {
    const std::size_t comma = conversation_id.find(',');
    const std::string_view id = conversation_id.substr(0, comma);
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    conversation_id.remove_prefix(comma + 1);
  }
}

MessageDate message_date(std::int64_t raw) {
  // localtime_r does not look at TZ again by itself; tzset makes a changed TZ count.
  tzset();
  return date_in_current_zone(raw);
}

std::string message_history_query(bool filter_associated_messages, std::size_t chat_count) {
  std::string query(kQueryHead);
  append_parameters(query, chat_count);
  query += kChatsTail;
  if (filter_associated_messages) query += kAssociatedMessageClause;
  query += kQueryTail;
  return query;
}

AttachmentRef attachment_ref(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type) {
  return AttachmentRef{
      .label = attachment_label(filename, transfer_name, mime_type),
      .path = filename.empty() ? std::nullopt : std::optional<std::string>(filename),
  };
}

std::expected<std::vector<ChatMessage>, StoreError> read_messages(const Database& db,
                                                                  std::string_view conversation_id,
                                                                  std::string_view self_name,
                                                                  bool filter_associated_messages) {
  const std::vector<std::string_view> chat_ids = conversation_chat_ids(conversation_id);
  auto statement = prepare(db, message_history_query(filter_associated_messages, chat_ids.size()));
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* row = statement->get();
  if (auto bound = bind_chat_ids(row, chat_ids); !bound) return std::unexpected(bound.error());

  // Once for the whole read rather than per message: without TZ, each tzset looks at the
  // system's zone file again.
  tzset();
  HistoryReader reader(self_name, most_messages(db, chat_ids).value_or(0));
  while (true) {
    const int rc = sqlite3_step(row);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
    if (auto appended = reader.append_row(row); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return reader.take_messages();
}

}  // namespace parlivo::store
