#include "core/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/store/store_test_support.hpp"
#include "tools/fixtures/fixture_home.hpp"

namespace parlivo::store {
namespace {

using fixtures::ScratchFolder;
using testing::ScopedEnv;

// A trailing separator in HOME is not doubled: "/" gives "/Library/...", not "//Library/...". With
// HOME unset the path is relative, and a later test resolves it against the working folder.
TEST(MessagesDatabasePath, JoinsHomeWithExactlyOneSeparator) {
  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/Users/lea", "/Users/lea/Library/Messages/chat.db"},
      {"/Users/lea/", "/Users/lea/Library/Messages/chat.db"},
      {"/", "/Library/Messages/chat.db"},
      {"relatif", "relatif/Library/Messages/chat.db"},
      {std::nullopt, "Library/Messages/chat.db"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(messages_database_path(), c.expected) << c.home.value_or("(unset)");
  }
}

class OpenMessagesDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // home is gone when SetUp returns; the tests work on the files it wrote under dir, which lives
    // as long as the fixture.
    fixtures::FixtureHome home(dir.path());
    home.add_chat({.chat_identifier = "+33612345678"});
    home.write();
  }
  std::filesystem::path database() const { return dir.path() / "Library/Messages/chat.db"; }

  ScratchFolder dir;
};

TEST_F(OpenMessagesDatabase, OpensARegularFileReadOnly) {
  auto db = open_messages_database(database());
  ASSERT_TRUE(db);
  EXPECT_EQ(sqlite3_exec(db->get(), "CREATE TABLE intrus (x)", nullptr, nullptr, nullptr),
            SQLITE_READONLY);
}

TEST_F(OpenMessagesDatabase, FollowsASymbolicLinkToARegularFile) {
  const auto link = dir.path() / "lien.db";
  std::filesystem::create_symlink(database(), link);
  EXPECT_TRUE(open_messages_database(link));
}

TEST_F(OpenMessagesDatabase, RefusesWhatIsNotAnExistingRegularFile) {
  const auto folder = dir.path() / "dossier.db";
  std::filesystem::create_directory(folder);
  const auto dangling = dir.path() / "perdu.db";
  std::filesystem::create_symlink(dir.path() / "absent.db", dangling);
  const auto under_a_file = database() / "chat.db";

  EXPECT_EQ(open_messages_database(folder).error(), StoreError::not_a_regular_file);
  EXPECT_EQ(open_messages_database("/dev/null").error(), StoreError::not_a_regular_file);
  // Nothing there, however the path leads nowhere: no access would make it readable.
  EXPECT_EQ(open_messages_database(dangling).error(), StoreError::database_missing);
  EXPECT_EQ(open_messages_database(dir.path() / "absent.db").error(), StoreError::database_missing);
  EXPECT_EQ(open_messages_database(under_a_file).error(), StoreError::database_missing);
}

TEST_F(OpenMessagesDatabase, RelativePathWithoutHomeResolvesAgainstTheWorkingFolder) {
  ScopedEnv home("HOME", std::nullopt);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(open_messages_database(messages_database_path()));
  std::filesystem::current_path(dir.path() / "Library");
  EXPECT_EQ(open_messages_database(messages_database_path()).error(), StoreError::database_missing);
  std::filesystem::current_path(previous);
}

// Permission bits do not stop root, so the checks run in a child that gives root up first.
void become_unprivileged() {
  // The group goes first: once setuid has given root up, setgid would be refused. Exit code 99
  // makes the check below answer no.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(99);
}

// Whether a child can give root up here (a container may withhold that capability).
bool can_become_unprivileged() {
  const pid_t child = ::fork();
  if (child == 0) {
    become_unprivileged();
    std::_Exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Turns the result into an exit code, which is what the parent process can see of a child. The
// offset of 10 keeps an error whose enumerator is 0 apart from success.
int open_result_code(const std::filesystem::path& path) {
  const auto db = open_messages_database(path);
  if (db) return 0;
  return 10 + static_cast<int>(db.error());
}

TEST_F(OpenMessagesDatabase, FailsWhenAccessIsRefused) {
  if (!can_become_unprivileged()) GTEST_SKIP() << "root cannot give up its privileges here";
  // A folder on the way that cannot be searched: the metadata query itself is refused.
  const auto messages_folder = database().parent_path();
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(messages_folder.c_str(), 0);
  EXPECT_EXIT(
      {
        become_unprivileged();
        std::_Exit(open_result_code(database()));
      },
      ::testing::ExitedWithCode(10 + static_cast<int>(StoreError::metadata_unreadable)), "");

  // A file that can be found but not read: SQLite cannot open it.
  ::chmod(messages_folder.c_str(), 0755);
  ::chmod((dir.path() / "Library").c_str(), 0755);
  ::chmod(database().c_str(), 0);
  // The folders can be searched again, so the metadata query passes and the failure moves on to
  // the opening of the file, hence the other error.
  EXPECT_EXIT(
      {
        become_unprivileged();
        std::_Exit(open_result_code(database()));
      },
      ::testing::ExitedWithCode(10 + static_cast<int>(StoreError::open_failed)), "");
}

TEST(ColumnExists, AnswersFromTheRealSchemaByExactName) {
  ScratchFolder dir;
  fixtures::FixtureHome home(dir.path());
  home.write();
  const auto db = open_messages_database(home.database_path());
  ASSERT_TRUE(db);
  const struct {
    ProbedTable table;
    std::string_view column;
    bool expected;
  } cases[] = {
      {ProbedTable::chat, "display_name", true},
      {ProbedTable::chat, "Display_Name", false},
      {ProbedTable::chat, "display_name ", false},
      {ProbedTable::chat, "display", false},
      {ProbedTable::chat, "", false},
      {ProbedTable::message, "associated_message_type", true},
      {ProbedTable::message, "display_name", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_exists(*db, c.table, c.column), c.expected) << c.column;
  }
}

// SQL itself ignores case in column names, so the probe has to compare the stored name byte for
// byte. A missing table is an answer of false, not an error.
TEST(ColumnExists, MissingTableAnswersNoAndCaseDifferenceDoesNotMatch) {
  ScratchFolder dir;
  const auto path = dir.path() / "chat.db";
  testing::run_sql(path, "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, DISPLAY_NAME TEXT)");
  const auto db = open_messages_database(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(column_exists(*db, ProbedTable::chat, "display_name"), false);
  EXPECT_EQ(column_exists(*db, ProbedTable::chat, "DISPLAY_NAME"), true);
  EXPECT_EQ(column_exists(*db, ProbedTable::message, "associated_message_type"), false);
}

TEST(ColumnExists, FailsOnAFileThatIsNotADatabase) {
  ScratchFolder dir;
  const auto path = dir.path() / "chat.db";
  std::ofstream(path) << std::string(4096, 'x');
  const auto db = open_messages_database(path);
  ASSERT_TRUE(db);  // SQLite reads nothing before the first statement
  // The file has a plausible size but no SQLite header, so the error appears in the probe and not
  // in the opening.
  EXPECT_EQ(column_exists(*db, ProbedTable::chat, "display_name").error(),
            StoreError::probe_failed);
}

// Whether the connection is the one marked by mark_connection, not another one on the file.
bool is_marked(const Database& db) {
  return sqlite3_exec(db.get(), "SELECT x FROM temp.marque", nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}

void mark_connection(const Database& db) {
  ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TEMP TABLE marque (x)", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

long long row_count(const Database& db) {
  auto statement = prepare(db, "SELECT count(*) FROM t");
  if (!statement || sqlite3_step(statement->get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(statement->get(), 0);
}

TEST(KeptDatabase, KeepsItsConnectionOnlyWhileThePathNamesTheSameFile) {
  ScratchFolder dir;
  const auto path = (dir.path() / "chat.db").string();
  const auto other = (dir.path() / "autre.db").string();
  testing::run_sql(path, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  testing::run_sql(other, "CREATE TABLE t (x)");
  KeptDatabase kept;
  const auto first = kept.open(path);
  ASSERT_TRUE(first);
  mark_connection(**first);
  EXPECT_EQ(row_count(**first), 1);

  // Written in place meanwhile: the same connection, which reads the new rows.
  testing::run_sql(path, "INSERT INTO t VALUES (2)");
  const auto again = kept.open(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(is_marked(**again));
  EXPECT_EQ(row_count(**again), 2);

  // Another path: a connection to that file.
  const auto elsewhere = kept.open(other);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(is_marked(**elsewhere));
  EXPECT_EQ(row_count(**elsewhere), 0);

  // A file put in the place of the kept one: never read through the old connection.
  mark_connection(**elsewhere);
  const std::string replacement = (dir.path() / "nouveau.db").string();
  testing::run_sql(replacement, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
  std::filesystem::rename(replacement, other);
  const auto replaced = kept.open(other);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(is_marked(**replaced));
  EXPECT_EQ(row_count(**replaced), 3);

  // Forgotten after a failed read, and gone from its path: opened again, or the error told.
  kept.forget();
  const auto reopened = kept.open(other);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(is_marked(**reopened));
  std::filesystem::remove(other);
  const auto gone = kept.open(other);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), StoreError::database_missing);
}

// The kept connection's statements: one per query, lent reset with nothing bound, given back
// reset so that no reading keeps a read transaction open after it.
TEST(KeptDatabase, LendsEachQuerysStatementAgainResetAndHoldingNothing) {
  ScratchFolder dir;
  const auto path = (dir.path() / "chat.db").string();
  testing::run_sql(path, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
  KeptDatabase kept;
  const auto db = kept.open(path);
  ASSERT_TRUE(db);
  constexpr std::string_view query = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    auto lent = kept.statements().lend(**db, query);
    ASSERT_TRUE(lent);
    first = lent->get();
    ASSERT_EQ(sqlite3_bind_int(first, 1, 2), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(first, 0), 2);
    EXPECT_NE(sqlite3_stmt_busy(first), 0);
  }
  // Given back mid-read: reset, its read transaction ended.
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  EXPECT_NE(sqlite3_get_autocommit(db.value()->get()), 0);
  {
    auto again = kept.statements().lend(**db, query);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first);
    // Nothing bound: NULL, which no row reaches.
    EXPECT_EQ(sqlite3_step(again->get()), SQLITE_DONE);
  }
  EXPECT_FALSE(kept.statements().lend(**db, "SELECT nothing FROM nowhere"));
}

}  // namespace
}  // namespace parlivo::store
