// The file services of the system seam that the export relies on.
#include "core/common/system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/support/mounts.hpp"
#include "tests/support/scratch_folder.hpp"

namespace parlivo::sys {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::OpenFolder;
using test_support::read_file;
using test_support::ScratchFolder;
using test_support::write_file;
using ::testing::ElementsAre;

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  ScratchFolder folder;
  const OpenFolder at(folder.path());
  write_file(folder / "a", "a");
  write_file(folder / "pris", "pris");
  EXPECT_EQ(sys::rename_no_replace(at.fd(), "a", "pris"), std::errc::file_exists);
  EXPECT_EQ(read_file(folder / "pris"), "pris");
  ASSERT_FALSE(sys::rename_no_replace(at.fd(), "a", "libre"));
  EXPECT_THAT(entries_of(folder.path()), ElementsAre("libre", "pris"));
  EXPECT_EQ(read_file(folder / "libre"), "a");
}

TEST(RenameNoReplace, ClaimsTheNameWithAPlaceholderWhereNothingElseWorks) {
  ScratchFolder folder;
  const OpenFolder at(folder.path());
  write_file(folder / "a", "a");
  write_file(folder / "pris", "pris");
  EXPECT_EQ(sys::claim_with_placeholder(at.fd(), "a", "pris"), std::errc::file_exists);
  EXPECT_EQ(read_file(folder / "pris"), "pris");
  ASSERT_FALSE(sys::claim_with_placeholder(at.fd(), "a", "libre"));
  EXPECT_EQ(read_file(folder / "libre"), "a");
  // A failed rename takes its placeholder back.
  EXPECT_EQ(sys::claim_with_placeholder(at.fd(), "absent", "autre"),
            std::errc::no_such_file_or_directory);
  EXPECT_THAT(entries_of(folder.path()), ElementsAre("libre", "pris"));
}

TEST(RenameNoReplace, WorksOnAFatVolume) {
  ScratchFolder scratch;
  test_support::FatVolume volume(scratch / "fat.img", scratch / "clé");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a FAT image is not permitted here";
  const fs::path fat = scratch / "clé";
  const OpenFolder at(fat);
  write_file(fat / "a", "a");
  write_file(fat / "b", "b");
  write_file(fat / "Pris — été.zip", "pris");
  EXPECT_EQ(sys::rename_no_replace(at.fd(), "a", "Pris — été.zip"), std::errc::file_exists);
  // FAT ignores case: another case of a taken name is taken too.
  EXPECT_EQ(sys::rename_no_replace(at.fd(), "a", "PRIS — été.zip"), std::errc::file_exists);
  ASSERT_FALSE(sys::rename_no_replace(at.fd(), "a", "Libre — été.zip"));
  ASSERT_FALSE(sys::claim_with_placeholder(at.fd(), "b", "Aussi libre.zip"));
  EXPECT_EQ(read_file(fat / "Pris — été.zip"), "pris");
  EXPECT_EQ(read_file(fat / "Libre — été.zip"), "a");
  EXPECT_EQ(read_file(fat / "Aussi libre.zip"), "b");
  EXPECT_THAT(entries_of(fat), ElementsAre("Aussi libre.zip", "Libre — été.zip", "Pris — été.zip"));
}

TEST(FlushFolderEntries, AcceptsFoldersAndReportsClosedOnes) {
  ScratchFolder folder;
  EXPECT_FALSE(sys::flush_folder_entries(OpenFolder(folder.path()).fd()));
  EXPECT_EQ(sys::flush_folder_entries(-1), std::errc::bad_file_descriptor);
}

/// A system call that fails with each errno of `failures` in turn, then succeeds; it records
/// how often it was called.
struct ScriptedCall {
  std::vector<int> failures;
  int calls = 0;
  sys::DescriptorCall call() {
    return [this](int) {
      if (static_cast<std::size_t>(calls++) < failures.size()) {
        errno = failures[calls - 1];
        return -1;
      }
      return 0;
    };
  }
};

TEST(FullFlush, AnyFailureButAnInterruptionFallsBackToFsync) {
  const struct {
    const char* what;
    std::vector<int> full_flush_failures;
    std::vector<int> fsync_failures;
    int full_flush_calls;
    int fsync_calls;
    int error;  ///< 0 for success
  } cases[] = {
      {"the full flush works", {}, {}, 1, 0, 0},
      {"interrupted, then works", {EINTR, EINTR}, {}, 3, 0, 0},
      {"refused by the file system", {ENOTSUP}, {}, 1, 1, 0},
      {"an invalid request", {EINVAL}, {}, 1, 1, 0},
      {"no such control", {ENOTTY}, {}, 1, 1, 0},
      {"an input-output error of a network volume", {EIO}, {}, 1, 1, 0},
      {"refused permission", {EPERM}, {}, 1, 1, 0},
      {"a code nobody expected", {ENOSPC}, {}, 1, 1, 0},
      {"interrupted, then refused", {EINTR, EOPNOTSUPP}, {}, 2, 1, 0},
      {"fsync interrupted, then works", {EIO}, {EINTR}, 1, 2, 0},
      {"fsync fails too", {EIO}, {EROFS}, 1, 1, EROFS},
  };
  for (const auto& c : cases) {
    ScriptedCall full_flush{c.full_flush_failures};
    ScriptedCall fsync{c.fsync_failures};
    const std::error_code error = sys::full_flush_or_fsync(3, full_flush.call(), fsync.call());
    EXPECT_EQ(error.value(), c.error) << c.what;
    EXPECT_EQ(full_flush.calls, c.full_flush_calls) << c.what;
    EXPECT_EQ(fsync.calls, c.fsync_calls) << c.what;
  }
}

}  // namespace
}  // namespace parlivo::sys
