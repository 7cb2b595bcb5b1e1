#include "core/export/export_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedHome;
using test_support::ScratchFolder;

ChatExportMark mark(std::int64_t rowid) {
  return {.message_rowid = rowid,
          .message_guid = "m" + std::to_string(rowid),
          .exported_at = 1'700'000'000 + rowid,
          .through = 1'600'000'000 + rowid};
}

// The data folder inside a scratch home, whatever the caller's environment names.
class ScratchDataFolder {
 public:
  ScratchDataFolder() : home_(home_folder_.path()) {
    if (const char* value = std::getenv("XDG_DATA_HOME")) saved_ = value;
    ::setenv("XDG_DATA_HOME", (home_folder_.path() / "data").c_str(), 1);
  }
  ~ScratchDataFolder() {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  ScratchFolder home_folder_;
  ScopedHome home_;
  std::optional<std::string> saved_;
};

std::string file_text() {
  std::ifstream file(export_memory_path(), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t line_count() {
  const std::string text = file_text();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Remembering one conversation at a time, as a selection of many exported one after another
// does: each export adds a few lines, and the file never grows past twice its chats.
TEST(ExportMemory, EachExportAddsItsMarksAndTheFileStaysWithinTwiceItsChats) {
  const ScratchDataFolder data;
  std::vector<std::string> chats;
  for (int chat = 0; chat < 10; ++chat) chats.push_back("iMessage;-;chat" + std::to_string(chat));
  for (std::int64_t round = 1; round <= 30; ++round) {
    const std::string& chat = chats[static_cast<std::size_t>(round) % chats.size()];
    ASSERT_FALSE(remember_marks({{chat, mark(round)}}));
    EXPECT_LE(line_count(), 1 + 2 * chats.size());
  }
  const ExportMemory remembered = remembered_marks(chats);
  ASSERT_EQ(remembered.size(), chats.size());
  for (std::int64_t round = 21; round <= 30; ++round) {
    const auto& found = remembered.at(chats[static_cast<std::size_t>(round) % chats.size()]);
    EXPECT_EQ(found.message_rowid, round);
    EXPECT_EQ(found.message_guid, "m" + std::to_string(round));
    EXPECT_EQ(found.through, 1'600'000'000 + round);
  }
  EXPECT_TRUE(remembered_marks(std::vector<std::string>{"jamais exportée"}).empty());
}

// Another instance of the application wrote the file: its marks are read, not this process's
// older copy; and a line cut by a crash keeps the marks before it, the next save writing the
// file whole again.
TEST(ExportMemory, ReadsWhatAnotherProcessWroteAndRecoversFromALineCutShort) {
  const ScratchDataFolder data;
  const std::vector<std::string> chats{"a", "b", "c"};
  ASSERT_FALSE(remember_marks({{"a", mark(1)}}));
  ASSERT_FALSE(remember_marks({{"b", mark(2)}}));

  std::ofstream(export_memory_path(), std::ios::app | std::ios::binary)
      << "7 1700000007 1600000007 1:a2:m7\n";
  EXPECT_EQ(remembered_marks(chats).at("a").message_rowid, 7) << file_text();

  const std::string whole = file_text();
  fs::resize_file(export_memory_path(), whole.size() - 4);
  const ExportMemory after_crash = remembered_marks(chats);
  EXPECT_EQ(after_crash.at("a").message_rowid, 1);
  EXPECT_EQ(after_crash.at("b").message_rowid, 2);

  ASSERT_FALSE(remember_marks({{"c", mark(3)}}));
  EXPECT_EQ(file_text().back(), '\n');
  EXPECT_EQ(line_count(), 1 + chats.size());
  const ExportMemory rewritten = remembered_marks(chats);
  EXPECT_EQ(rewritten.at("a").message_rowid, 1);
  EXPECT_EQ(rewritten.at("c").message_rowid, 3);
}

}  // namespace
}  // namespace parlivo::exports
