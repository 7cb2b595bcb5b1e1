#include "core/export/partial_archive.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "tests/export/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::ScratchFolder;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Whether some open file description holds the lock on `path` (this process's own included).
bool is_locked(const fs::path& path) {
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  return file && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST(PartialArchive, IsHiddenLockedAndRemovedUnlessReleased) {
  ScratchFolder folder;
  fs::path written;
  {
    auto partial = PartialArchive::create(folder.path());
    ASSERT_TRUE(partial.has_value());
    written = partial->path();
    EXPECT_EQ(written.parent_path(), folder.path());
    EXPECT_TRUE(written.filename().string().starts_with(".parlivo-archive-"));
    EXPECT_TRUE(written.filename().string().ends_with(".partial"));
    EXPECT_TRUE(is_locked(written));
    ASSERT_EQ(::write(partial->fd(), "zip", 3), 3);
  }
  EXPECT_THAT(entries_of(folder.path()), IsEmpty());

  {
    auto partial = PartialArchive::create(folder.path());
    ASSERT_TRUE(partial.has_value());
    fs::rename(partial->path(), folder / "final.zip");
    partial->release();
  }
  EXPECT_THAT(entries_of(folder.path()), ElementsAre("final.zip"));
  EXPECT_FALSE(is_locked(folder / "final.zip"));
}

TEST(PartialArchive, TidyingUpRemovesOnlyWhatNoExportHolds) {
  ScratchFolder folder;
  // Left by an export that crashed: nobody holds it.
  write_file(folder / ".parlivo-archive-1765000000000000000.partial", "à moitié");
  // Being written by a running export, here or in another process.
  auto running = PartialArchive::create(folder.path());
  ASSERT_TRUE(running.has_value());
  // Named otherwise, or not a file: never touched.
  write_file(folder / ".parlivo-archive-notes", "x");
  write_file(folder / "Parlivo — Famille.zip", "archive");
  fs::create_directory(folder / ".parlivo-archive-2.partial");
  fs::create_symlink(folder / "Parlivo — Famille.zip", folder / ".parlivo-archive-3.partial");

  remove_abandoned_partial_archives(folder.path());
  EXPECT_THAT(entries_of(folder.path()),
              UnorderedElementsAre(".parlivo-archive-2.partial", ".parlivo-archive-3.partial",
                          ".parlivo-archive-notes", running->path().filename().string(),
                          "Parlivo — Famille.zip"));
  EXPECT_TRUE(is_locked(running->path()));
  // A folder that cannot be listed is no failure.
  remove_abandoned_partial_archives(folder / "absent");
}

}  // namespace
}  // namespace parlivo
