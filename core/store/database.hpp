#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/c_ptr.hpp"

// Kept out of this header on purpose: callers hold handles, only the store's sources talk SQLite.
struct sqlite3;
struct sqlite3_stmt;

/// Read-only access to the Messages database: where it lives, how a connection is opened, and
/// the column probe that adapts the queries to the database at hand.
namespace parlivo::store {

/// Why a store operation failed. The commands turn every one of them into their own sentence;
/// the distinction serves the tests and the developer.
enum class StoreError {
  database_missing,     ///< nothing at the path, nor maybe the folders on the way to it
  metadata_unreadable,  ///< the path cannot be queried (access refused, I/O, …)
  not_a_regular_file,   ///< a folder, a device, …
  open_failed,          ///< SQLite refused to open the file
  busy_timeout_failed,  ///< the busy timeout could not be set
  probe_failed,         ///< PRAGMA table_info could not be prepared or stepped
  prepare_failed,       ///< the query could not be prepared (or has an unexpected shape)
  bind_failed,          ///< a parameter could not be bound
  step_failed,          ///< stepping through the rows failed (locked database, I/O, …)
  malformed_row,        ///< a row broke a column rule (NULL or wrong type)
};

/// sqlite3_close_v2 and sqlite3_finalize, declared here for the handles below.
void close_database(sqlite3* db) noexcept;
void finalize_statement(sqlite3_stmt* statement) noexcept;
/// sqlite3_reset then sqlite3_clear_bindings: the statement as just prepared, holding nothing.
void reset_statement(sqlite3_stmt* statement) noexcept;

/// One SQLite connection, closed when it goes out of scope.
using Database = c_ptr<sqlite3, close_database>;

/// One prepared statement, finalized when it goes out of scope (always before its connection).
using Statement = c_ptr<sqlite3_stmt, finalize_statement>;

/// Prepares one statement on `db`; the SQLite error itself is dropped.
std::expected<Statement, StoreError> prepare(const Database& db, std::string_view sql);

/// The statements of one connection, prepared once and lent again to the readings that follow
/// (a selection of many conversations prepares each query once, not once per conversation).
/// A statement is lent reset with no parameter bound, and reset again when it is given back, so
/// that none keeps a read transaction open between two readings. A few are kept at most. Each
/// query's statement is lent to one holder at a time: it must be given back before it is asked
/// for again.
class StatementCache {
 public:
  /// A statement of the cache, reset when it goes out of scope; its cache must outlive it.
  using Lent = c_ptr<sqlite3_stmt, reset_statement>;

  /// The statement of `sql` on `db`, prepared now if this cache has none: `db` must be the
  /// connection of every statement this cache holds.
  std::expected<Lent, StoreError> lend(const Database& db, std::string_view sql);
  void clear() noexcept { statements_.clear(); }

 private:
  std::unordered_map<std::string, Statement> statements_;
};

/// `$HOME` joined with "Library/Messages/chat.db" (one separator added only when HOME lacks a
/// trailing one); the relative path alone when HOME is unset or empty.
std::string messages_database_path();

/// Opens the messages database of one source (the Mac's own, or a phone backup's).
using DatabaseOpener = std::function<std::expected<Database, StoreError>()>;

/// Opens an existing regular file (symbolic links followed) read-only, with extended result
/// codes and a 5000 ms busy timeout. Nothing is executed on the connection. The connection is
/// not locked against other threads: one thread at a time may use it and its statements.
std::expected<Database, StoreError> open_messages_database(const std::string& path);

/// A connection to the Messages database kept from one read to the next on the same thread, so
/// that exports made one after another open the file and read its schema once, not once each.
/// It is kept only while the path still names the very file it was opened on (the kept
/// connection holds that file, so no other file can take its identity meanwhile); each read
/// still sees what was written since, as SQLite starts a new read transaction per statement.
class KeptDatabase {
 public:
  /// The kept connection when `path` still names its file, else a new one opened as
  /// open_messages_database does (the old one closed first), kept in its place.
  std::expected<const Database*, StoreError> open(const std::string& path);
  /// Closes the kept connection, after a read that failed on it.
  void forget() noexcept;
  /// Tells the connections kept apart: another number for each one opened.
  unsigned long long connection_number() const { return opened_; }
  /// The statements prepared on the kept connection, which go with it.
  StatementCache& statements() { return statements_; }

 private:
  unsigned long long opened_ = 0;
  std::string path_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
  Database db_;
  // After the connection, so that its statements are finalized before it closes.
  StatementCache statements_;
};

/// Makes the statements of `db` give up once `stop_requested` answers true. SQLite asks it every
/// thousand or so steps of a statement, and between two tries while another process holds the
/// database locked (tries that end, as with the busy timeout, after 5000 ms); the statement then
/// fails. `stop_requested` is held by reference and must outlive every use of `db`.
void stop_when(const Database& db, const std::function<bool()>& stop_requested);

/// The only tables whose columns are ever probed. Taking an enum rather than text keeps every
/// table name that reaches the probe's SQL a constant of this library.
enum class ProbedTable { chat, message };

/// The schema's version as the database stores it: another number whenever a table, a column or
/// an index was changed since.
std::expected<std::int64_t, StoreError> schema_version(const Database& db);

/// Whether `table` has a column named exactly `column` (byte comparison, case-sensitive). A
/// missing table answers false; a failure to prepare or step the probe is an error.
std::expected<bool, StoreError> column_exists(const Database& db, ProbedTable table,
                                              std::string_view column);

}  // namespace parlivo::store
