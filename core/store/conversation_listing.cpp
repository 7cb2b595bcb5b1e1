#include "core/store/conversation_listing.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/store/column_reader.hpp"

namespace parlivo::store {

namespace {

constexpr std::string_view kQueryHead =
    "SELECT CAST(c.ROWID AS TEXT),\n"
    "                    COALESCE(";
constexpr std::string_view kDisplayNameExpression = "NULLIF(c.display_name, '')";
constexpr std::string_view kNoDisplayName = "NULL";
constexpr std::string_view kTitleTail =
    ", GROUP_CONCAT(h.id, ', '), c.chat_identifier),\n"
    "                    COUNT(DISTINCT chj.handle_id) > 1,\n"
    "                    CASE WHEN ";
// The byte length of each handle text the title joins, in the same order (both aggregates step
// through the same rows), when the chat has no name of its own: the title can then be cut back
// into its handles whatever characters they hold.
constexpr std::string_view kQueryTail =
    " IS NULL THEN GROUP_CONCAT(LENGTH(CAST(h.id AS BLOB)), ',') END,\n"
    // The address of a one-to-one chat, by which chats with the same person are put together. A
    // group that only one member is still joined to has one handle too: only a chat without a
    // name of its own, and one-to-one by its style where the column tells it, is one person's.
    "                    CASE WHEN COUNT(DISTINCT chj.handle_id) = 1";
constexpr std::string_view kOneToOneStyle = " AND c.style = 45";
constexpr std::string_view kNoOwnName = " AND ";
constexpr std::string_view kHandlesTail =
    " IS NULL THEN MIN(h.id) END,\n"
    // Every handle of the chat, one after another, and the byte length of each in the same
    // order, whatever its title shows: the search finds a chat by any of them.
    "                    GROUP_CONCAT(h.id, ''), GROUP_CONCAT(LENGTH(CAST(h.id AS BLOB)), ','),\n"
    "                    ";
constexpr std::string_view kServiceName = "c.service_name";
constexpr std::string_view kNoServiceName = "NULL";
constexpr std::string_view kQueryFrom =
    "\n"
    "         FROM chat c\n"
    "         LEFT JOIN chat_handle_join chj ON chj.chat_id = c.ROWID\n"
    "         LEFT JOIN handle h ON h.ROWID = chj.handle_id\n"
    "         GROUP BY c.ROWID\n"
    "         ORDER BY c.ROWID DESC";

/// The handles an unnamed chat's title joins, cut by their byte lengths ("12,15"); nothing
/// unless there are two or more and the cut gives back the title exactly.
std::vector<std::string> title_handles(std::string_view title, std::string_view lengths) {
  constexpr std::string_view separator = ", ";
  std::vector<std::string> handles;
  std::size_t at = 0;
  while (!lengths.empty()) {
    const std::size_t comma = lengths.find(',');
    const std::string_view digits = lengths.substr(0, comma);
    lengths.remove_prefix(comma == std::string_view::npos ? lengths.size() : comma + 1);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size()) return {};
    if (!handles.empty()) {
      if (!title.substr(at).starts_with(separator)) return {};
      at += separator.size();
    }
    if (length > title.size() - at) return {};
    handles.emplace_back(title.substr(at, length));
    at += length;
  }
  if (at != title.size() || handles.size() < 2) return {};
  return handles;
}

/// Every handle text of a chat, from their concatenation cut by their byte lengths ("12,15"),
/// each text once, in the order met, decoded like a title. Nothing when the lengths do not cut
/// `joined` exactly.
std::vector<std::string> chat_handles(std::string_view joined, std::string_view lengths) {
  // Most chats have one handle or a few, each checked against those before it; a hostile
  // database may link a chat to any number of them, which a set then keeps linear.
  constexpr std::size_t few_handles = 8;
  std::array<std::string_view, few_handles> first_met{};
  std::size_t distinct = 0;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> handles;
  // Sized once from the count of lengths: most chats have one handle, and a group's list would
  // otherwise be moved at each doubling.
  handles.reserve(static_cast<std::size_t>(std::ranges::count(lengths, ',')) + 1);
  std::size_t at = 0;
  while (!lengths.empty()) {
    const std::size_t comma = lengths.find(',');
    const std::string_view digits = lengths.substr(0, comma);
    lengths.remove_prefix(comma == std::string_view::npos ? lengths.size() : comma + 1);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size()) return {};
    if (length > joined.size() - at) return {};
    const std::string_view handle = joined.substr(at, length);
    at += length;
    bool repeated = false;
    if (distinct < few_handles) {
      const auto met = first_met.begin() + static_cast<std::ptrdiff_t>(distinct);
      repeated = std::find(first_met.begin(), met, handle) != met;
      if (!repeated) first_met[distinct++] = handle;
    } else {
      if (seen.empty()) seen.insert(first_met.begin(), first_met.end());
      repeated = !seen.insert(handle).second;
    }
    if (!repeated) handles.push_back(text::decode_lossy(handle));
  }
  if (at != joined.size()) return {};
  return handles;
}

}  // namespace

std::string conversation_listing_query(bool has_display_name, bool has_style,
                                       bool has_service_name) {
  const std::string_view own_name = has_display_name ? kDisplayNameExpression : kNoDisplayName;
  std::string query(kQueryHead);
  query += own_name;
  query += kTitleTail;
  query += own_name;
  query += kQueryTail;
  if (has_style) query += kOneToOneStyle;
  query += kNoOwnName;
  query += own_name;
  query += kHandlesTail;
  query += has_service_name ? kServiceName : kNoServiceName;
  query += kQueryFrom;
  return query;
}

namespace {

/// How many chats there are, to size the listing once: grown row by row, it would be copied at
/// each doubling and touch about twice its memory. Only a hint: the listing's rows decide.
std::size_t chat_count_hint(const Database& db) {
  auto statement = prepare(db, "SELECT COUNT(*) FROM chat");
  if (!statement || sqlite3_step(statement->get()) != SQLITE_ROW) return 0;
  const sqlite3_int64 count = sqlite3_column_int64(statement->get(), 0);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::expected<std::vector<ConversationSummary>, StoreError> read_summaries(
    const Database& db, bool has_display_name, bool has_style, bool has_service_name,
    GroupMembers* group_members, OneToOneHandles* one_to_one_handles) {
  auto statement =
      prepare(db, conversation_listing_query(has_display_name, has_style, has_service_name));
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* row = statement->get();

  const std::size_t expected_rows = chat_count_hint(db);
  std::vector<ConversationSummary> summaries;
  summaries.reserve(expected_rows);
  if (group_members) group_members->reserve(expected_rows);
  if (one_to_one_handles) one_to_one_handles->reserve(expected_rows);
  while (true) {
    const int rc = sqlite3_step(row);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
    const auto id = required_text(row, 0);
    const auto title = required_text(row, 1);
    const auto group = integer(row, 2);
    if (!id || !title || !group) return std::unexpected(StoreError::malformed_row);
    if (group_members) {
      const auto lengths = optional_text(row, 3);
      group_members->push_back(*group != 0 && lengths && *lengths ? title_handles(*title, **lengths)
                                                                  : std::vector<std::string>());
    }
    if (one_to_one_handles) {
      auto handle = optional_text(row, 4);
      if (!handle) return std::unexpected(handle.error());
      one_to_one_handles->push_back(std::move(*handle));
    }
    const auto joined_handles = optional_bytes(row, 5);
    const auto handle_lengths = optional_bytes(row, 6);
    const auto service = any_value_bytes(row, 7);
    if (!joined_handles || !handle_lengths || !service) {
      return std::unexpected(StoreError::malformed_row);
    }
    // Built where it stays: a summary made apart and then moved in would move each of its
    // texts and lists once more, and its one service would be copied out of a braced list.
    ConversationSummary& summary = summaries.emplace_back();
    summary.id = std::move(*id);
    summary.title = std::move(*title);
    summary.is_group = *group != 0;
    summary.addresses = chat_handles(joined_handles->value_or(std::string_view()),
                                     handle_lengths->value_or(std::string_view()));
    std::string decoded_service;
    summary.services.reserve(1);
    summary.services.emplace_back(valid_text(*service, decoded_service));
  }
  return summaries;
}

}  // namespace

std::expected<std::vector<ConversationSummary>, StoreError> list_conversation_summaries(
    GroupMembers* group_members, OneToOneHandles* one_to_one_handles,
    const DatabaseOpener& open_database) {
  if (group_members) group_members->clear();
  if (one_to_one_handles) one_to_one_handles->clear();
  const auto db =
      open_database ? open_database() : open_messages_database(messages_database_path());
  if (!db) return std::unexpected(db.error());
  const auto has_display_name = column_exists(*db, ProbedTable::chat, "display_name");
  if (!has_display_name) return std::unexpected(has_display_name.error());
  const auto has_style = column_exists(*db, ProbedTable::chat, "style");
  if (!has_style) return std::unexpected(has_style.error());
  const auto has_service_name = column_exists(*db, ProbedTable::chat, "service_name");
  if (!has_service_name) return std::unexpected(has_service_name.error());
  auto summaries = read_summaries(*db, *has_display_name, *has_style, *has_service_name,
                                  group_members, one_to_one_handles);
  if (!summaries) {
    if (group_members) group_members->clear();
    if (one_to_one_handles) one_to_one_handles->clear();
  }
  return summaries;
}

}  // namespace parlivo::store
