#include "core/export/period_reading.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "core/store/column_reader.hpp"
#include "core/store/database.hpp"
#include "core/store/message_history.hpp"

namespace parlivo::exports {

namespace {

using Failure = std::unexpected<ExportError>;

/// What the schema probe answered on a kept connection, for its schema's version: asked again
/// only on another connection or once the schema changed.
struct KeptProbe {
  unsigned long long connection = 0;
  std::int64_t schema = 0;
  bool filter_associated_messages = false;
};

/// Whether the messages table has the column that tells reactions and other associated
/// messages apart, through `kept` when given.
std::expected<bool, store::StoreError> associated_messages_filter(const store::Database& db,
                                                                  std::optional<KeptProbe>* kept,
                                                                  unsigned long long connection) {
  const auto probe = [&db] {
    return store::column_exists(db, store::ProbedTable::message, "associated_message_type");
  };
  if (kept == nullptr) return probe();
  const auto schema = store::schema_version(db);
  if (!schema) return std::unexpected(schema.error());
  if (*kept && (*kept)->connection == connection && (*kept)->schema == *schema) {
    return (*kept)->filter_associated_messages;
  }
  const auto filter = probe();
  if (!filter) return filter;
  *kept = KeptProbe{connection, *schema, *filter};
  return filter;
}

// Runs one statement without rows (BEGIN, COMMIT), lent by `statements` when given.
bool run(const store::Database& db, std::string_view sql, store::StatementCache* statements) {
  if (statements) {
    const auto statement = statements->lend(db, sql);
    return statement && sqlite3_step(statement->get()) == SQLITE_DONE;
  }
  const auto statement = store::prepare(db, sql);
  return statement && sqlite3_step(statement->get()) == SQLITE_DONE;
}

// The lookups made for each chat of a conversation, each statement prepared once: a
// conversation may join thousands of chats.
class ChatLookups {
 public:
  /// Prepared on `db`, or lent by `statements` when given.
  static std::expected<ChatLookups, store::StoreError> prepare(const store::Database& db,
                                                               store::StatementCache* statements) {
    ChatLookups lookups;
    const std::pair<std::string_view, Held*> queries[] = {
        {"SELECT guid FROM chat WHERE ROWID = ?", &lookups.chat_guid_},
        // The chat's greatest message, by the join's key: a lookup in its primary index.
        {"SELECT m.ROWID, m.guid FROM chat_message_join cmj JOIN message m ON m.ROWID = "
         "cmj.message_id WHERE cmj.chat_id = ? ORDER BY cmj.message_id DESC LIMIT 1",
         &lookups.tip_},
        {"SELECT guid FROM message WHERE ROWID = ?", &lookups.guid_at_},
    };
    for (const auto& [sql, held] : queries) {
      if (statements) {
        auto lent = statements->lend(db, sql);
        if (!lent) return std::unexpected(lent.error());
        held->lent = std::move(*lent);
      } else {
        auto own = store::prepare(db, sql);
        if (!own) return std::unexpected(own.error());
        held->own = std::move(*own);
      }
    }
    return lookups;
  }

  std::expected<std::optional<std::string>, store::StoreError> chat_guid(std::string_view id) {
    return text_of(chat_guid_, id);
  }

  std::expected<std::optional<std::string>, store::StoreError> guid_at(std::int64_t rowid) {
    return text_of(guid_at_, std::to_string(rowid));
  }

  std::expected<std::optional<ChatTip>, store::StoreError> tip(std::string_view chat_id,
                                                               std::string chat_guid) {
    sqlite3_stmt* row = tip_.get();
    const auto stepped = step_with(row, chat_id);
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::nullopt;
    const auto rowid = store::integer(row, 0);
    const auto guid = store::any_value_bytes(row, 1);
    if (!rowid || !guid) return std::unexpected(store::StoreError::malformed_row);
    return ChatTip{.chat_guid = std::move(chat_guid),
                   .message_rowid = *rowid,
                   .message_guid = std::string(*guid)};
  }

 private:
  // A lookup's statement: its own, or one lent by the connection's statements.
  struct Held {
    store::Statement own;
    store::StatementCache::Lent lent;
    sqlite3_stmt* get() const { return lent ? lent.get() : own.get(); }
  };

  ChatLookups() = default;

  // Steps `row` afresh with `value` bound as text: whether it gave a row.
  static std::expected<bool, store::StoreError> step_with(sqlite3_stmt* row,
                                                          std::string_view value) {
    sqlite3_reset(row);
    if (sqlite3_bind_text64(row, 1, value.empty() ? "" : value.data(), value.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      return std::unexpected(store::StoreError::bind_failed);
    }
    const int rc = sqlite3_step(row);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return std::unexpected(store::StoreError::step_failed);
    return true;
  }

  // The single text column of the only row the statement gives; none when no row.
  static std::expected<std::optional<std::string>, store::StoreError> text_of(
      const Held& statement, std::string_view value) {
    const auto stepped = step_with(statement.get(), value);
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::nullopt;
    const auto bytes = store::any_value_bytes(statement.get(), 0);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(*bytes);
  }

  Held chat_guid_;
  Held tip_;
  Held guid_at_;
};

/// The connection a reading runs on, and what was probed of its schema when it is kept.
struct ReadingConnection {
  const store::Database& db;
  std::optional<KeptProbe>* kept_probe = nullptr;
  unsigned long long number = 0;
  store::StatementCache* statements = nullptr;
};

std::expected<PeriodReading, ExportError> read_within_snapshot(
    const ReadingConnection& connection, std::string_view conversation_id,
    std::string_view self_name, const ExportPeriod& period, const std::function<bool()>& cancelled,
    PeriodContent content, const store::CensusProgress& census_progress) {
  const store::Database& db = connection.db;
  const auto failure = [&cancelled] {
    return Failure(cancelled() ? ExportError::cancelled : ExportError::conversation_unreadable);
  };
  const auto filter = associated_messages_filter(db, connection.kept_probe, connection.number);
  if (!filter) return failure();

  PeriodReading reading;
  auto lookups = ChatLookups::prepare(db, connection.statements);
  if (!lookups) return failure();
  const auto chat_ids = store::conversation_chat_ids(conversation_id);
  // Each chat's guid first, so that what is remembered of them is asked for once.
  std::vector<std::optional<std::string>> chat_guids;
  chat_guids.reserve(chat_ids.size());
  std::vector<std::string> known_guids;
  for (const std::string_view chat_id : chat_ids) {
    auto chat_guid = lookups->chat_guid(chat_id);
    if (!chat_guid) return failure();
    if (*chat_guid) known_guids.push_back(**chat_guid);
    chat_guids.push_back(std::move(*chat_guid));
  }
  const ExportMemory memory = remembered_marks(known_guids);
  store::HistorySelection selection;
  for (std::size_t chat = 0; chat < chat_ids.size(); ++chat) {
    const std::string_view chat_id = chat_ids[chat];
    store::ChatBound bound;
    const std::optional<std::string>* const chat_guid = &chat_guids[chat];
    if (*chat_guid) {
      const auto remembered = memory.find(**chat_guid);
      if (remembered != memory.end()) {
        const ChatExportMark& mark = remembered->second;
        if (!reading.last_export) reading.last_export = LastExport{};
        reading.last_export->at = std::max(reading.last_export->at, mark.exported_at);
        reading.last_export->through = std::max(reading.last_export->through, mark.through);
        const auto guid_there = lookups->guid_at(mark.message_rowid);
        if (!guid_there) return failure();
        if (*guid_there == mark.message_guid) {
          bound.after_rowid = mark.message_rowid;
        } else {
          // ROWIDs were handed out again: only the dates still tell what was exported.
          reading.database_changed = true;
          bound.after_unix_seconds = mark.through;
        }
      }
      auto tip = lookups->tip(chat_id, **chat_guid);
      if (!tip) return failure();
      if (*tip) reading.tips.push_back(std::move(**tip));
    }
    selection.chats.push_back(bound);
  }

  switch (period.kind) {
    case ExportPeriod::Kind::whole_history:
      break;
    case ExportPeriod::Kind::days:
      selection.chats.clear();
      if (period.from) selection.from_unix_seconds = local_day_start(*period.from);
      if (period.to) selection.before_unix_seconds = local_day_end(*period.to);
      break;
    case ExportPeriod::Kind::since_last_export:
      break;
  }
  // The whole history is read by the very query it always was.
  const bool whole = period.kind == ExportPeriod::Kind::whole_history;
  const store::HistorySelection* const chosen = whole ? nullptr : &selection;
  if (content == PeriodContent::census) {
    auto census = store::census_messages(db, conversation_id, *filter, chosen, census_progress);
    if (!census) return failure();
    reading.census = std::move(*census);
    return reading;
  }
  auto messages =
      store::read_messages(db, conversation_id, self_name, *filter, chosen, connection.statements);
  if (!messages) return failure();
  reading.messages = std::move(*messages);
  return reading;
}

}  // namespace

namespace {

// One snapshot for the marks, the tips and the messages: a message that arrives meanwhile is
// neither remembered unread nor read unremembered.
std::expected<PeriodReading, ExportError> read_in_one_snapshot(
    const ReadingConnection& connection, std::string_view conversation_id,
    std::string_view self_name, const ExportPeriod& period, const std::function<bool()>& cancelled,
    PeriodContent content, const store::CensusProgress& census_progress) {
  if (!run(connection.db, "BEGIN", connection.statements)) {
    return Failure(cancelled() ? ExportError::cancelled : ExportError::conversation_unreadable);
  }
  auto reading = read_within_snapshot(connection, conversation_id, self_name, period, cancelled,
                                      content, census_progress);
  run(connection.db, "COMMIT", connection.statements);
  return reading;
}

}  // namespace

std::expected<PeriodReading, ExportError> read_conversation_period(
    std::string_view conversation_id, std::string_view self_name, const ExportPeriod& period,
    const std::function<bool()>& cancelled, PeriodContent content,
    const store::CensusProgress& census_progress, const MessagesSource* source) {
  if (source) {
    // The connection closes when this function returns, before anything is written.
    const auto db = source->open_database();
    if (!db) return Failure(ExportError::conversation_unreadable);
    store::stop_when(*db, cancelled);
    return read_in_one_snapshot({*db}, conversation_id, self_name, period, cancelled, content,
                                census_progress);
  }
  // Kept for the next reading on this thread: a selection of several conversations, exported
  // one after another, opens the Mac's database and reads its schema once, not once per
  // conversation. The connection holds its stop check by reference, and keeps it between two
  // readings: that check asks no observer then, which lives no longer than its reading.
  thread_local std::function<bool()> stop_requested;
  thread_local store::KeptDatabase kept;
  thread_local std::optional<KeptProbe> kept_probe;
  const auto db = kept.open(store::messages_database_path());
  if (!db) return Failure(ExportError::conversation_unreadable);
  stop_requested = cancelled;
  store::stop_when(**db, stop_requested);
  std::expected<PeriodReading, ExportError> reading;
  try {
    reading = read_in_one_snapshot(
        {**db, &kept_probe, kept.connection_number(), &kept.statements()}, conversation_id,
        self_name, period, cancelled, content, census_progress);
  } catch (...) {
    // Its transaction may still be open: the next reading starts on a new connection.
    kept.forget();
    stop_requested = [] { return false; };
    throw;
  }
  if (!reading) kept.forget();
  stop_requested = [] { return false; };
  return reading;
}

std::error_code remember_export(const PeriodReading& reading, std::int64_t exported_at,
                                std::int64_t through) {
  const FinishedReading finished[] = {{&reading, through}};
  return remember_exports(finished, exported_at);
}

std::error_code remember_exports(std::span<const FinishedReading> finished,
                                 std::int64_t exported_at) {
  std::vector<std::string> guids;
  for (const auto& [reading, through] : finished) {
    for (const ChatTip& tip : reading->tips) guids.push_back(tip.chat_guid);
  }
  ExportMemory memory = remembered_marks(guids);
  // In their order: a chat exported twice keeps what the later export read, as when the two
  // are remembered one after the other.
  for (const auto& [reading, through] : finished) {
    for (const ChatTip& tip : reading->tips) {
      ChatExportMark& mark = memory[tip.chat_guid];
      // A chat with nothing new keeps the date of the last message written from it.
      const bool had_mark = mark.exported_at != 0 || !mark.message_guid.empty();
      mark.through = had_mark ? std::max(mark.through, through) : through;
      mark.message_rowid = tip.message_rowid;
      mark.message_guid = tip.message_guid;
      mark.exported_at = exported_at;
    }
  }
  return remember_marks(memory);
}

}  // namespace parlivo::exports
