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

using testing::ScopedEnv;
using fixtures::ScratchFolder;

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
  EXPECT_EQ(open_messages_database(dir.path() / "absent.db").error(),
            StoreError::database_missing);
  EXPECT_EQ(open_messages_database(under_a_file).error(), StoreError::database_missing);
}

TEST_F(OpenMessagesDatabase, RelativePathWithoutHomeResolvesAgainstTheWorkingFolder) {
  ScopedEnv home("HOME", std::nullopt);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(open_messages_database(messages_database_path()));
  std::filesystem::current_path(dir.path() / "Library");
  EXPECT_EQ(open_messages_database(messages_database_path()).error(),
            StoreError::database_missing);
  std::filesystem::current_path(previous);
}

// Permission bits do not stop root, so the checks run in a child that gives root up first.
void become_unprivileged() {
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
  EXPECT_EQ(column_exists(*db, ProbedTable::chat, "display_name").error(),
            StoreError::probe_failed);
}

}  // namespace
}  // namespace parlivo::store
