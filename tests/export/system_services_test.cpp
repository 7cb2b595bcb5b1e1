// The file services of the system seam that the export relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "core/common/system.hpp"
#include "tests/export/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::read_file;
using test_support::ScratchFolder;
using test_support::write_file;
using ::testing::ElementsAre;

TEST(CopyFile, StreamsLargeFilesAndKeepsPermissionBits) {
  ScratchFolder folder;
  std::mt19937 generator(3);
  std::string contents(5 * 1024 * 1024 + 17, '\0');
  for (auto& byte : contents) byte = static_cast<char>(generator());
  write_file(folder / "source.bin", contents);
  fs::permissions(folder / "source.bin", fs::perms::owner_read | fs::perms::others_read);

  ASSERT_FALSE(sys::copy_file(folder / "source.bin", folder / "copie.bin"));
  EXPECT_EQ(read_file(folder / "copie.bin"), contents);
  EXPECT_EQ(fs::status(folder / "copie.bin").permissions(),
            fs::perms::owner_read | fs::perms::others_read);
  write_file(folder / "vide", "");
  ASSERT_FALSE(sys::copy_file(folder / "vide", folder / "vide-copie"));
  EXPECT_EQ(read_file(folder / "vide-copie"), "");
}

TEST(CopyFile, NeverOverwritesTheDestination) {
  ScratchFolder folder;
  write_file(folder / "source", "nouveau");
  write_file(folder / "cible", "ancien");
  EXPECT_EQ(sys::copy_file(folder / "source", folder / "cible"), std::errc::file_exists);
  EXPECT_EQ(read_file(folder / "cible"), "ancien");
  EXPECT_EQ(sys::copy_file(folder / "absent", folder / "autre"),
            std::errc::no_such_file_or_directory);
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  ScratchFolder folder;
  write_file(folder / "a", "a");
  write_file(folder / "pris", "pris");
  EXPECT_EQ(sys::rename_no_replace(folder / "a", folder / "pris"), std::errc::file_exists);
  EXPECT_EQ(read_file(folder / "pris"), "pris");
  ASSERT_FALSE(sys::rename_no_replace(folder / "a", folder / "libre"));
  EXPECT_THAT(entries_of(folder.path()), ElementsAre("libre", "pris"));
  EXPECT_EQ(read_file(folder / "libre"), "a");
}

TEST(FlushFolderEntries, AcceptsFoldersAndReportsMissingOnes) {
  ScratchFolder folder;
  EXPECT_FALSE(sys::flush_folder_entries(folder.path()));
  EXPECT_EQ(sys::flush_folder_entries(folder / "absent"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace parlivo
