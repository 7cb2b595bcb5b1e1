#include "core/export/zip_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "core/export/export_observer.hpp"
#include "tests/export/command_output.hpp"
#include "tests/export/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using test_support::entries_of;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using test_support::SmallVolume;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Lists every entry as "name|method|utf8-flag|size", as Python's zipfile (a reader written
// independently of libzip) sees the archive, after checking every CRC.
std::string python_listing(const fs::path& archive) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(f'{i.filename}|{i.compress_type}|{(i.flag_bits >> 11) & 1}|{i.file_size}')\n";
  const auto result = run_command("python3 -c " + quoted(script) + " " + quoted(archive.string()));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

class ExportArchive : public ::testing::Test {
 protected:
  fs::path make_root(const std::vector<std::pair<std::string, std::string>>& media) {
    const fs::path root = staging / "Parlivo — Famille";
    fs::create_directories(root / "Médias");
    write_file(root / "_chat.txt", "[05/03/2024, 14:07:09] Moi: Salut\n");
    for (const auto& [name, contents] : media) write_file(root / "Médias" / name, contents);
    return root;
  }

  ScratchFolder staging;
  ScratchFolder output;
  fs::path archive = output / "Parlivo — Famille.zip";
};

TEST_F(ExportArchive, HoldsOneTopFolderReadableByIndependentTools) {
  const fs::path root =
      make_root({{"IMG_0001.HEIC", random_bytes(3000)}, {"note.txt", std::string(5000, 'a')}});
  ASSERT_FALSE(write_export_archive(root, archive, nullptr));

  EXPECT_EQ(python_listing(archive),
            "Parlivo — Famille/|0|1|0\n"
            "Parlivo — Famille/_chat.txt|8|1|34\n"
            "Parlivo — Famille/Médias/|0|1|0\n"
            "Parlivo — Famille/Médias/IMG_0001.HEIC|0|1|3000\n"
            "Parlivo — Famille/Médias/note.txt|8|1|5000\n");
  const auto unzip = run_command("unzip -t " + quoted(archive.string()));
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  EXPECT_THAT(unzip.output, HasSubstr("No errors detected"));
  const auto bsdtar = run_command("bsdtar -tf " + quoted(archive.string()));
  EXPECT_EQ(bsdtar.exit_code, 0) << bsdtar.output;
  EXPECT_THAT(bsdtar.output, HasSubstr("Parlivo — Famille/Médias/IMG_0001.HEIC"));

  // Extracted, the files come back byte for byte.
  ScratchFolder extracted;
  const auto extract = run_command("cd " + quoted(extracted.path().string()) + " && bsdtar -xf " +
                                   quoted(archive.string()));
  ASSERT_EQ(extract.exit_code, 0) << extract.output;
  EXPECT_EQ(test_support::read_file(extracted / "Parlivo — Famille/Médias/IMG_0001.HEIC"),
            test_support::read_file(root / "Médias/IMG_0001.HEIC"));
}

TEST_F(ExportArchive, KeepsAnEmptyMediaFolder) {
  const fs::path root = make_root({});
  ASSERT_FALSE(write_export_archive(root, archive, nullptr));
  EXPECT_EQ(python_listing(archive),
            "Parlivo — Famille/|0|1|0\n"
            "Parlivo — Famille/_chat.txt|8|1|34\n"
            "Parlivo — Famille/Médias/|0|1|0\n");
  const auto zipinfo = run_command("zipinfo -1 " + quoted(archive.string()));
  EXPECT_THAT(zipinfo.output, HasSubstr("Parlivo — Famille/Médias/\n"));
}

TEST_F(ExportArchive, JudgesCompressionByExtension) {
  EXPECT_TRUE(is_already_compressed("IMG_0001.HEIC"));
  EXPECT_TRUE(is_already_compressed("clip.MoV"));
  EXPECT_TRUE(is_already_compressed("archive.tar.gz"));
  EXPECT_FALSE(is_already_compressed("notes.txt"));
  EXPECT_FALSE(is_already_compressed("jpg"));
  EXPECT_FALSE(is_already_compressed("document.pdf"));
}

TEST_F(ExportArchive, RefusesAnExistingFile) {
  const fs::path root = make_root({});
  write_file(archive, "déjà là");
  EXPECT_TRUE(write_export_archive(root, archive, nullptr));
  EXPECT_EQ(test_support::read_file(archive), "déjà là");
}

struct CancellingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override {
    if (progress.phase == ExportPhase::writing) last_done = progress.done;
    ++progress_calls;
  }
  bool cancel_requested() const override { return progress_calls >= cancel_after; }

  std::uint64_t last_done = 0;
  int progress_calls = 0;
  int cancel_after = 1'000'000;
};

TEST_F(ExportArchive, ReportsBytesAndStopsWhenCancelled) {
  const fs::path root =
      make_root({{"a.mov", random_bytes(200'000)}, {"b.mov", random_bytes(200'000)}});
  CancellingObserver observer;
  ASSERT_FALSE(write_export_archive(root, archive, &observer));
  EXPECT_EQ(observer.last_done, 400'034u);

  fs::remove(archive);
  CancellingObserver cancelling;
  cancelling.cancel_after = 1;
  EXPECT_EQ(write_export_archive(root, archive, &cancelling), std::errc::operation_canceled);
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

TEST_F(ExportArchive, LeavesNothingWhenTheDiskIsFull) {
  SmallVolume volume(output.path(), "256k");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  const fs::path root = make_root({{"gros.mov", random_bytes(600'000)}});
  EXPECT_EQ(write_export_archive(root, archive, nullptr), std::errc::no_space_on_device);
  EXPECT_THAT(entries_of(output.path()), IsEmpty());
}

}  // namespace
}  // namespace parlivo
