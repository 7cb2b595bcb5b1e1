#include "core/export/partial_archive.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/scratch_folder.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::OpenFolder;
using test_support::ScratchFolder;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Whether some open file description holds the lock on `path` (this process's own included).
bool is_locked(const fs::path& path) {
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  return file && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST(PartialArchive, IsHiddenLockedAndRemovedUnlessReleased) {
  ScratchFolder folder;
  const OpenFolder at(folder.path());
  {
    auto partial = PartialArchive::create(at.fd());
    ASSERT_TRUE(partial.has_value());
    const std::string name = partial->name();
    EXPECT_THAT(entries_of(folder.path()), ElementsAre(name));
    EXPECT_TRUE(name.starts_with(".parlivo-archive-"));
    EXPECT_TRUE(name.ends_with(".partial"));
    EXPECT_TRUE(is_locked(folder / name));
    ASSERT_EQ(::write(partial->fd(), "zip", 3), 3);
  }
  EXPECT_THAT(entries_of(folder.path()), IsEmpty());

  {
    auto partial = PartialArchive::create(at.fd());
    ASSERT_TRUE(partial.has_value());
    fs::rename(folder / partial->name(), folder / "final.zip");
    partial->release();
  }
  EXPECT_THAT(entries_of(folder.path()), ElementsAre("final.zip"));
  EXPECT_FALSE(is_locked(folder / "final.zip"));
}

TEST(PartialArchive, StaysWithItsFolderWhenTheFolderMoves) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "choisi");
  const OpenFolder at(scratch / "choisi");
  {
    auto partial = PartialArchive::create(at.fd());
    ASSERT_TRUE(partial.has_value());
    // Moved, and its old path made a link to another folder, while the archive is written.
    fs::rename(scratch / "choisi", scratch / "déplacé");
    fs::create_directory(scratch / "autre");
    fs::create_directory_symlink(scratch / "autre", scratch / "choisi");
    remove_abandoned_partial_archives(at.fd());
    EXPECT_THAT(entries_of(scratch / "déplacé"), ElementsAre(partial->name()));
  }
  EXPECT_THAT(entries_of(scratch / "déplacé"), IsEmpty());
  EXPECT_THAT(entries_of(scratch / "autre"), IsEmpty());
}

TEST(PartialArchive, TidyingUpRemovesOnlyWhatNoExportHolds) {
  ScratchFolder folder;
  // Left by an export that crashed: nobody holds it.
  write_file(folder / ".parlivo-archive-1765000000000000000.partial", "à moitié");
  // Being written by a running export, here or in another process.
  const OpenFolder at(folder.path());
  auto running = PartialArchive::create(at.fd());
  ASSERT_TRUE(running.has_value());
  // Named otherwise (a user's own look-alike included), not a file, or someone else's: never
  // touched.
  write_file(folder / ".parlivo-archive-notes", "x");
  write_file(folder / ".parlivo-archive-notes.partial", "les notes de l’utilisateur");
  write_file(folder / ".parlivo-archive-.partial", "x");
  write_file(folder / ".parlivo-archive-12a.partial", "x");
  write_file(folder / ".parlivo-archive-4.partial", "d’un autre compte");
  // Only root can give a file to another account; elsewhere that case is left out.
  const bool given_away =
      ::chown((folder / ".parlivo-archive-4.partial").c_str(), ::geteuid() + 1, -1) == 0;
  if (!given_away) fs::remove(folder / ".parlivo-archive-4.partial");
  write_file(folder / "Parlivo — Famille.zip", "archive");
  fs::create_directory(folder / ".parlivo-archive-2.partial");
  fs::create_symlink(folder / "Parlivo — Famille.zip", folder / ".parlivo-archive-3.partial");

  remove_abandoned_partial_archives(at.fd());
  std::set<std::string> kept = {".parlivo-archive-2.partial",
                                ".parlivo-archive-3.partial",
                                ".parlivo-archive-.partial",
                                ".parlivo-archive-12a.partial",
                                ".parlivo-archive-notes",
                                ".parlivo-archive-notes.partial",
                                running->name(),
                                "Parlivo — Famille.zip"};
  if (given_away) kept.insert(".parlivo-archive-4.partial");
  EXPECT_EQ(entries_of(folder.path()), kept);
  EXPECT_TRUE(is_locked(folder / running->name()));
  // A folder that cannot be listed is no failure.
  remove_abandoned_partial_archives(-1);
}

TEST(PartialArchive, TidiesUpEachFolderOnceInAProcess) {
  ScratchFolder scratch;
  fs::create_directory(scratch / "un");
  fs::create_directory(scratch / "deux");
  const std::string left = ".parlivo-archive-1765000000000000000.partial";
  write_file(scratch / "un" / left, "à moitié");
  write_file(scratch / "deux" / left, "à moitié");
  const OpenFolder first(scratch / "un");
  remove_abandoned_partial_archives_once(first.fd());
  EXPECT_THAT(entries_of(scratch / "un"), IsEmpty());
  // The same folder again, opened anew, is not listed again; another folder is.
  write_file(scratch / "un" / left, "à moitié");
  remove_abandoned_partial_archives_once(OpenFolder(scratch / "un").fd());
  EXPECT_THAT(entries_of(scratch / "un"), ElementsAre(left));
  remove_abandoned_partial_archives_once(OpenFolder(scratch / "deux").fd());
  EXPECT_THAT(entries_of(scratch / "deux"), IsEmpty());
}

}  // namespace
}  // namespace parlivo::exports
