#include "core/store/conversation_listing.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "core/store/column_reader.hpp"

namespace parlivo::store {

namespace {

constexpr std::string_view kQueryHead =
    "SELECT CAST(c.ROWID AS TEXT),\n"
    "                    COALESCE(";
constexpr std::string_view kDisplayNameExpression = "NULLIF(c.display_name, '')";
constexpr std::string_view kNoDisplayName = "NULL";
constexpr std::string_view kQueryTail =
    ", GROUP_CONCAT(h.id, ', '), c.chat_identifier),\n"
    "                    COUNT(DISTINCT chj.handle_id) > 1\n"
    "         FROM chat c\n"
    "         LEFT JOIN chat_handle_join chj ON chj.chat_id = c.ROWID\n"
    "         LEFT JOIN handle h ON h.ROWID = chj.handle_id\n"
    "         GROUP BY c.ROWID\n"
    "         ORDER BY c.ROWID DESC";

}  // namespace

std::string conversation_listing_query(bool has_display_name) {
  std::string query(kQueryHead);
  query += has_display_name ? kDisplayNameExpression : kNoDisplayName;
  query += kQueryTail;
  return query;
}

namespace {

std::expected<std::vector<ConversationSummary>, StoreError> read_summaries(const Database& db,
                                                                           bool has_display_name) {
  auto statement = prepare(db, conversation_listing_query(has_display_name));
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* row = statement->get();

  std::vector<ConversationSummary> summaries;
  while (true) {
    const int rc = sqlite3_step(row);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(StoreError::step_failed);
    const auto id = required_text(row, 0);
    const auto title = required_text(row, 1);
    const auto group = integer(row, 2);
    if (!id || !title || !group) return std::unexpected(StoreError::malformed_row);
    summaries.push_back(
        {.id = std::move(*id), .title = std::move(*title), .is_group = *group != 0});
  }
  return summaries;
}

}  // namespace

std::expected<std::vector<ConversationSummary>, StoreError> list_conversation_summaries() {
  const auto db = open_messages_database(messages_database_path());
  if (!db) return std::unexpected(db.error());
  const auto has_display_name = column_exists(*db, ProbedTable::chat, "display_name");
  if (!has_display_name) return std::unexpected(has_display_name.error());
  return read_summaries(*db, *has_display_name);
}

}  // namespace parlivo::store
