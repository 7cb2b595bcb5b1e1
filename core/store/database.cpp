#include "core/store/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace parlivo::store {

namespace {

/// How long a statement waits for a database that another process holds locked.
constexpr int kBusyTimeoutMilliseconds = 5000;

/// SQLite counts every allocation of the process under one global lock unless told otherwise
/// before it starts; nothing here reads those counts, and a listing of 20,000 chats allocates
/// some 300,000 times (Debian's SQLite has no lookaside). Asked before the first connection of
/// the process, which is opened here; once SQLite has started (a framework of the window may
/// have started it first), the setting is refused and changes nothing.
void stop_counting_sqlite_memory() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(once);
}

}  // namespace

void close_database(sqlite3* db) noexcept {
  sqlite3_close_v2(db);
}

void finalize_statement(sqlite3_stmt* statement) noexcept {
  sqlite3_finalize(statement);
}

void reset_statement(sqlite3_stmt* statement) noexcept {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

std::expected<StatementCache::Lent, StoreError> StatementCache::lend(const Database& db,
                                                                     std::string_view sql) {
  // The history query's text changes with the number of chats a conversation joins: a few
  // texts at a time, whatever the number of conversations read.
  constexpr std::size_t kKeptAtMost = 16;
  auto found = statements_.find(std::string(sql));
  if (found == statements_.end()) {
    auto statement = prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    if (statements_.size() >= kKeptAtMost) statements_.clear();
    found = statements_.emplace(std::string(sql), std::move(*statement)).first;
  }
  reset_statement(found->second.get());
  return Lent(found->second.get());
}

std::expected<Statement, StoreError> prepare(const Database& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK || !statement) return std::unexpected(StoreError::prepare_failed);
  return statement;
}

std::string messages_database_path() {
  static constexpr std::string_view kRelative = "Library/Messages/chat.db";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(kRelative);
  std::string path = home;
  if (path.back() != '/') path += '/';
  path += kRelative;
  return path;
}

std::expected<Database, StoreError> open_messages_database(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    // Refused access (the privacy protection of the Messages folder answers EPERM) is told
    // apart from a database that is not there at all, for which no access would help.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return std::unexpected(missing ? StoreError::database_missing
                                   : StoreError::metadata_unreadable);
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(StoreError::not_a_regular_file);

  stop_counting_sqlite_memory();
  sqlite3* raw = nullptr;
  // Each connection is opened, used and closed by one thread, so SQLite need not lock it on
  // every call (a listing of 20,000 chats makes some 300,000 of them).
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand back a handle even when opening fails; owning it at once closes it then.
  Database db(raw);
  if (rc != SQLITE_OK || !db) return std::unexpected(StoreError::open_failed);
  sqlite3_extended_result_codes(db.get(), 1);
  if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds) != SQLITE_OK) {
    return std::unexpected(StoreError::busy_timeout_failed);
  }
  return db;
}

namespace {

// The file `path` names, told apart from any other by its volume and number.
std::optional<std::pair<unsigned long long, unsigned long long>> file_identity(
    const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair<unsigned long long, unsigned long long>(info.st_dev, info.st_ino);
}

}  // namespace

std::expected<const Database*, StoreError> KeptDatabase::open(const std::string& path) {
  const auto before = file_identity(path);
  if (db_ && before && path == path_ && before->first == device_ && before->second == inode_) {
    return &db_;
  }
  forget();
  auto db = open_messages_database(path);
  if (!db) return std::unexpected(db.error());
  ++opened_;
  // Replaced while it was opened: used this once, kept for nothing, since the identity seen
  // may not be the connection's.
  const auto after = file_identity(path);
  if (!before || !after || *before != *after) {
    db_ = std::move(*db);
    path_.clear();
    return &db_;
  }
  path_ = path;
  device_ = after->first;
  inode_ = after->second;
  db_ = std::move(*db);
  return &db_;
}

void KeptDatabase::forget() noexcept {
  statements_.clear();
  db_.reset();
  path_.clear();
}

namespace {

int stop_asked(void* stop_requested) {
  return (*static_cast<const std::function<bool()>*>(stop_requested))() ? 1 : 0;
}

/// The busy timeout's wait, in short pauses between which the stop is asked for.
int wait_for_lock_unless_stopped(void* stop_requested, int tries_so_far) {
  constexpr int kPauseMilliseconds = 20;
  if (tries_so_far * kPauseMilliseconds >= kBusyTimeoutMilliseconds) return 0;
  if (stop_asked(stop_requested) != 0) return 0;
  sqlite3_sleep(kPauseMilliseconds);
  return 1;
}

constexpr std::string_view table_info_statement(ProbedTable table) {
  switch (table) {
    case ProbedTable::chat:
      return "PRAGMA table_info(chat)";
    case ProbedTable::message:
      return "PRAGMA table_info(message)";
  }
  std::abort();
}

}  // namespace

void stop_when(const Database& db, const std::function<bool()>& stop_requested) {
  constexpr int kStepsBetweenChecks = 1000;
  // SQLite only reads through the pointer; the handlers take it as void*.
  void* context = const_cast<std::function<bool()>*>(&stop_requested);
  sqlite3_progress_handler(db.get(), kStepsBetweenChecks, stop_asked, context);
  // Replaces the busy timeout, whose wait it keeps.
  sqlite3_busy_handler(db.get(), wait_for_lock_unless_stopped, context);
}

std::expected<std::int64_t, StoreError> schema_version(const Database& db) {
  auto statement = prepare(db, "PRAGMA schema_version");
  if (!statement) return std::unexpected(StoreError::probe_failed);
  if (sqlite3_step(statement->get()) != SQLITE_ROW)
    return std::unexpected(StoreError::probe_failed);
  return sqlite3_column_int64(statement->get(), 0);
}

std::expected<bool, StoreError> column_exists(const Database& db, ProbedTable table,
                                              std::string_view column) {
  auto statement = prepare(db, table_info_statement(table));
  if (!statement) return std::unexpected(StoreError::probe_failed);

  // Every name is read before comparing, so that a failure at any row fails the probe even when
  // an earlier row already matched.
  std::vector<std::string> names;
  while (true) {
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(StoreError::probe_failed);
    const auto* text = sqlite3_column_text(statement->get(), 1);
    if (text == nullptr) return std::unexpected(StoreError::probe_failed);
    const int size = sqlite3_column_bytes(statement->get(), 1);
    names.emplace_back(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  for (const auto& name : names) {
    if (name == column) return true;
  }
  return false;
}

}  // namespace parlivo::store
