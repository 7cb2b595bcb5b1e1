#include "core/store/history_statement.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "core/store/message_fields.hpp"

namespace parlivo::store {

namespace {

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

// A message's instant in whole seconds since 2001, as date_in_current_zone reads `m.date`
// (SQLite's integer division truncates toward zero, like C++'s).
constexpr std::string_view kSecondsSince2001 =
    "(CASE WHEN m.date > 1000000000000 OR m.date < -1000000000000"
    " THEN m.date / 1000000000 ELSE m.date END)";

// Unix seconds as seconds since 2001, the unbounded ends kept unbounded.
std::int64_t seconds_since_2001(std::int64_t unix_seconds) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  if (unix_seconds == highest) return highest;
  if (unix_seconds < lowest + kUnixTimeOf2001) return lowest;
  return unix_seconds - kUnixTimeOf2001;
}

// Whether a chat's bound takes all of its messages.
bool unbounded(const ChatBound& bound) {
  return bound.after_rowid == std::numeric_limits<std::int64_t>::min() &&
         bound.after_unix_seconds == std::numeric_limits<std::int64_t>::min();
}

// The raw `date` values (chat_message_join.message_date mirrors message.date) whose instant may
// fall within [from, before) seconds since 2001: two ranges, their ends included (an unbounded
// end must take the greatest value as well), one in nanoseconds, widened by a second for
// the truncating division, and one in the legacy seconds. A superset only, for an index to
// narrow the chat's rows; the exact instant is tested on each message. The legacy range always
// holds 0, the column's default, should a join row have been left without its date (no
// modern date falls there). It is left empty where `nanoseconds` already covers every value
// read as seconds.
struct RawDateRanges {
  std::int64_t nanoseconds_first, nanoseconds_last;
  std::int64_t legacy_first, legacy_last;
};

RawDateRanges raw_date_ranges(std::int64_t from_since_2001, std::int64_t before_since_2001) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  constexpr std::int64_t kLegacyLimit = 1'000'000'000'000;
  const auto nanoseconds = [](std::int64_t seconds, std::int64_t widening) {
    std::int64_t raw = 0;
    if (__builtin_mul_overflow(seconds, kBillion, &raw) ||
        __builtin_add_overflow(raw, widening, &raw)) {
      return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
    }
    return raw;
  };
  RawDateRanges ranges{
      .nanoseconds_first = nanoseconds(from_since_2001, -kBillion),
      .nanoseconds_last = nanoseconds(before_since_2001, kBillion),
      .legacy_first = std::min<std::int64_t>(from_since_2001, 0),
      .legacy_last = std::max<std::int64_t>(before_since_2001, 1) - 1,
  };
  if (ranges.nanoseconds_first <= -kLegacyLimit && ranges.nanoseconds_last >= kLegacyLimit) {
    ranges.legacy_first = 1;
    ranges.legacy_last = 0;
  }
  return ranges;
}

std::size_t unbounded_count(const std::vector<std::string_view>& chat_ids,
                            const HistorySelection& selection) {
  if (selection.chats.empty()) return chat_ids.size();
  return static_cast<std::size_t>(std::ranges::count_if(selection.chats, unbounded));
}

// Binds a selection's bounds in the order selected_history_query asks for them: the chats read
// whole with the period's raw nanosecond range, the same chats with its legacy range, then each
// bounded chat's id, ROWID and instant, then the period's two instants.
std::expected<void, StoreError> bind_selection(sqlite3_stmt* statement,
                                               const std::vector<std::string_view>& chat_ids,
                                               const HistorySelection& selection) {
  if (!selection.chats.empty() && selection.chats.size() != chat_ids.size()) {
    return std::unexpected(StoreError::bind_failed);
  }
  const std::size_t whole = unbounded_count(chat_ids, selection);
  if (sqlite3_bind_parameter_count(statement) !=
      static_cast<int>((whole > 0 ? whole * 2 + 4 : 0) + (chat_ids.size() - whole) * 3 + 2)) {
    return std::unexpected(StoreError::prepare_failed);
  }
  int parameter = 0;
  const auto bind_integer = [&](std::int64_t value) {
    return sqlite3_bind_int64(statement, ++parameter, value) == SQLITE_OK;
  };
  const auto bind_id = [&](std::string_view id) {
    // A null pointer would bind NULL; an empty id must stay the empty text.
    return sqlite3_bind_text64(statement, ++parameter, id.empty() ? "" : id.data(), id.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
  };
  const auto bound_of = [&](std::size_t i) {
    return selection.chats.empty() ? ChatBound{} : selection.chats[i];
  };
  const std::int64_t from = seconds_since_2001(selection.from_unix_seconds);
  const std::int64_t before = seconds_since_2001(selection.before_unix_seconds);
  const RawDateRanges raw = raw_date_ranges(from, before);
  const auto bind_whole_chats = [&](std::int64_t raw_first, std::int64_t raw_last) {
    for (std::size_t i = 0; i < chat_ids.size(); ++i) {
      if (unbounded(bound_of(i)) && !bind_id(chat_ids[i])) return false;
    }
    return bind_integer(raw_first) && bind_integer(raw_last);
  };
  if (whole > 0 && (!bind_whole_chats(raw.nanoseconds_first, raw.nanoseconds_last) ||
                    !bind_whole_chats(raw.legacy_first, raw.legacy_last))) {
    return std::unexpected(StoreError::bind_failed);
  }
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    const ChatBound bound = bound_of(i);
    if (unbounded(bound)) continue;
    if (!bind_id(chat_ids[i]) || !bind_integer(bound.after_rowid) ||
        !bind_integer(seconds_since_2001(bound.after_unix_seconds))) {
      return std::unexpected(StoreError::bind_failed);
    }
  }
  if (!bind_integer(from) || !bind_integer(before)) {
    return std::unexpected(StoreError::bind_failed);
  }
  return {};
}

// "?, ?, …": one parameter per chat, numbered by its place. Not "?1, ?2, …": SQLite looks each
// numbered parameter up among those before it, which grows with the square of their count.
void append_parameters(std::string& query, std::size_t chat_count) {
  for (std::size_t i = 1; i <= chat_count; ++i) query += i > 1 ? ", ?" : "?";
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

}  // namespace

std::vector<std::string_view> conversation_chat_ids(std::string_view conversation_id) {
  std::vector<std::string_view> ids;
  // Each id is looked up among those met in constant time: an id naming many chats is read in
  // time linear in its length, not in its square.
  std::unordered_set<std::string_view> seen;
  while (true) {
    const std::size_t comma = conversation_id.find(',');
    const std::string_view id = conversation_id.substr(0, comma);
    if (seen.insert(id).second) ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    conversation_id.remove_prefix(comma + 1);
  }
}

std::string message_history_query(bool filter_associated_messages, std::size_t chat_count) {
  std::string query(kQueryHead);
  append_parameters(query, chat_count);
  query += kChatsTail;
  if (filter_associated_messages) query += kAssociatedMessageClause;
  query += kQueryTail;
  return query;
}

std::string selected_history_query(bool filter_associated_messages, std::size_t unbounded_chats,
                                   std::size_t bounded_chats) {
  // The same columns and joins; only the choice of messages differs. The chats read whole are
  // one list, as in the history query, so that a conversation of thousands of chats stays one
  // short expression; only the chats with a bound of their own have a term each.
  std::string query(kQueryHead.substr(0, kQueryHead.find("WHERE")));
  query += "WHERE (";
  bool first_term = true;
  if (unbounded_chats > 0) {
    // Each chat's rows of the period by the join's index on (chat_id, message_date): a week of a
    // long conversation visits that week, not the whole chat. Two ranges, as a raw date is in
    // nanoseconds or, in old databases, in seconds; one range each, which SQLite can seek.
    query += "m.ROWID IN (";
    for (const std::string_view part : {"", " UNION ALL "}) {
      query += part;
      query += "SELECT cmj.message_id FROM chat_message_join cmj WHERE cmj.chat_id IN (";
      append_parameters(query, unbounded_chats);
      query += ") AND cmj.message_date BETWEEN ? AND ?";
    }
    query += ")";
    first_term = false;
  }
  for (std::size_t i = 0; i < bounded_chats; ++i) {
    if (!first_term) query += "\n             OR ";
    first_term = false;
    query +=
        "(m.ROWID IN (SELECT cmj.message_id FROM chat_message_join cmj"
        " WHERE cmj.chat_id = ? AND cmj.message_id > ?) AND ";
    query += kSecondsSince2001;
    query += " > ?)";
  }
  if (first_term) query += "0";
  query += ")\n           AND ";
  query += kSecondsSince2001;
  query += " >= ? AND ";
  query += kSecondsSince2001;
  query += " < ?\n           ";
  if (filter_associated_messages) query += kAssociatedMessageClause;
  query += kQueryTail;
  return query;
}

namespace {

// The history statement, prepared by `prepared` from its query, its parameters bound.
template <typename Prepare>
auto bound_history_statement(std::string_view conversation_id, bool filter_associated_messages,
                             const HistorySelection* selection, const Prepare& prepared)
    -> decltype(prepared(std::string())) {
  const std::vector<std::string_view> chat_ids = conversation_chat_ids(conversation_id);
  std::string query;
  if (selection) {
    const std::size_t whole = unbounded_count(chat_ids, *selection);
    query = selected_history_query(filter_associated_messages, whole, chat_ids.size() - whole);
  } else {
    query = message_history_query(filter_associated_messages, chat_ids.size());
  }
  auto statement = prepared(query);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = selection ? bind_selection(statement->get(), chat_ids, *selection)
                             : bind_chat_ids(statement->get(), chat_ids);
      !bound) {
    return std::unexpected(bound.error());
  }
  return statement;
}

}  // namespace

std::expected<Statement, StoreError> history_statement(const Database& db,
                                                       std::string_view conversation_id,
                                                       bool filter_associated_messages,
                                                       const HistorySelection* selection) {
  return bound_history_statement(conversation_id, filter_associated_messages, selection,
                                 [&db](const std::string& query) { return prepare(db, query); });
}

std::expected<StatementCache::Lent, StoreError> history_statement(
    StatementCache& statements, const Database& db, std::string_view conversation_id,
    bool filter_associated_messages, const HistorySelection* selection) {
  return bound_history_statement(
      conversation_id, filter_associated_messages, selection,
      [&](const std::string& query) { return statements.lend(db, query); });
}

}  // namespace parlivo::store
