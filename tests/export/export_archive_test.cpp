/*
 * Exports files from a scratch home folder into a zip and has Python, unzip, zipinfo and bsdtar
 * read it back, so that names, methods, sizes, modes and bytes are judged by other programs than
 * the writer. A test works in two steps: make_media puts the files on disk and collects them, then
 * the writer fills a new archive from that summary. What a test does between the two steps stands
 * for a change made while an export runs. A failure comes back as an error code with a pointer to
 * the source file at fault, or null when no source is to blame.
 */
#include "core/export/export_archive.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "core/common/file_descriptor.hpp"
#include "core/export/export_observer.hpp"
#include "core/export/zip_writer.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/scratch_folder.hpp"

namespace parlivo::exports {
namespace {

namespace fs = std::filesystem;
using test_support::quoted;
using test_support::run_command;
using test_support::ScratchFolder;
using test_support::SmallVolume;
using test_support::write_file;
using ::testing::HasSubstr;

// Lists every entry as "name|method|utf8-flag|size", as Python's zipfile (a reader written
// independently of libzip) sees the archive, after checking every CRC.
std::string python_listing(const fs::path& archive) {
  // testzip returns the name of the first entry with a wrong CRC, so the assertion ends Python
  // with a non-zero exit code. Method 0 is stored and 8 is deflated; bit 11 of the flags marks a
  // UTF-8 name.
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
  // The seed is fixed, so equal sizes give equal bytes: two calls with 200'000 return the same
  // contents.
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A new, empty archive file, as the export opens it.
class ArchiveFile {
 public:
  // O_EXCL makes the open fail when the path already exists, so a test that writes twice must
  // remove the first archive in between.
  explicit ArchiveFile(const fs::path& path)
      : file_(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) {}
  int fd() const { return file_.get(); }

 private:
  FileDescriptor file_;
};

class ExportArchive : public ::testing::Test {
 protected:
  // Attachment files in the Messages folder, collected as the export does.
  MediaSummary make_media(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ChatMessage> messages;
    for (const auto& [name, contents] : files) {
      write_file(attachments / name, contents);
      messages.push_back({"Moi", "", {{name, "~/Library/Messages/Attachments/" + name}}, {}});
    }
    auto media = collect_media(messages);
    EXPECT_TRUE(media.has_value());
    // The summary keeps one file per name, in the order given; a later test takes files[0] for the
    // first name.
    EXPECT_EQ(media->files.size(), files.size());
    return std::move(*media);
  }
  std::expected<void, ArchiveFailure> write(const MediaSummary& media,
                                            ExportObserver* observer = nullptr) {
    const ArchiveFile file(archive);
    return write_export_archive(file.fd(), {"Parlivo — Famille", transcript, media}, observer);
  }
  // An empty error code stands for success, so comparing the result with an std::errc value fails
  // the check instead of reading the error of a write that went well.
  static std::error_code error_of(const std::expected<void, ArchiveFailure>& written) {
    return written ? std::error_code() : written.error().error;
  }

  // 34 bytes with the line feed: the size the listings expect for _chat.txt, and a part of the
  // byte total in the progress test.
  const std::string transcript = "[05/03/2024, 14:07:09] Moi: Salut\n";
  ScratchFolder home;
  // Built from home's path, so it must be declared after home; it is then also destroyed before
  // that folder.
  test_support::ScopedHome scoped_home{home.path()};
  fs::path attachments = home / "Library/Messages/Attachments";
  ScratchFolder output;
  fs::path archive = output / "Parlivo — Famille.zip";
};

TEST_F(ExportArchive, HoldsOneTopFolderReadableByIndependentTools) {
  const auto media =
      make_media({{"IMG_0001.HEIC", random_bytes(3000)}, {"note.txt", std::string(5000, 'a')}});
  // Whatever the sources' modes, the archive gives its own.
  fs::permissions(attachments / "note.txt", fs::perms::all);
  // The modes change after the collection and the write must still succeed: a new mode alone does
  // not count as a changed file.
  fs::permissions(attachments / "IMG_0001.HEIC", fs::perms::owner_read);
  ASSERT_TRUE(write(media));

  // Folders come before what they hold and the transcript comes last. The .HEIC is stored and the
  // .txt deflated, yet the size shown is the original one, 5000 and not the deflated length.
  EXPECT_EQ(python_listing(archive),
            "Parlivo — Famille/|0|1|0\n"
            "Parlivo — Famille/Médias/|0|1|0\n"
            "Parlivo — Famille/Médias/IMG_0001.HEIC|0|1|3000\n"
            "Parlivo — Famille/Médias/note.txt|8|1|5000\n"
            "Parlivo — Famille/_chat.txt|8|1|34\n");
  const auto unzip = run_command("unzip -t " + quoted(archive.string()));
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  EXPECT_THAT(unzip.output, HasSubstr("No errors detected"));
  const auto bsdtar = run_command("bsdtar -tf " + quoted(archive.string()));
  EXPECT_EQ(bsdtar.exit_code, 0) << bsdtar.output;
  EXPECT_THAT(bsdtar.output, HasSubstr("Parlivo — Famille/Médias/IMG_0001.HEIC"));

  // Extracted, the files come back byte for byte, readable by everyone and writable by their
  // owner only; the folders likewise.
  ScratchFolder extracted;
  // With -p bsdtar restores the modes recorded in the archive; without it the umask of whoever
  // runs the test could alter them and the checks below would prove nothing.
  const auto extract = run_command("cd " + quoted(extracted.path().string()) + " && bsdtar -xpf " +
                                   quoted(archive.string()));
  ASSERT_EQ(extract.exit_code, 0) << extract.output;
  const fs::path photo = extracted / "Parlivo — Famille/Médias/IMG_0001.HEIC";
  EXPECT_EQ(test_support::read_file(photo), test_support::read_file(attachments / "IMG_0001.HEIC"));
  const auto file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  const auto folder_mode =
      file_mode | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(fs::status(photo).permissions(), file_mode);
  EXPECT_EQ(fs::status(extracted / "Parlivo — Famille/Médias/note.txt").permissions(), file_mode);
  EXPECT_EQ(fs::status(extracted / "Parlivo — Famille/Médias").permissions(), folder_mode);
  EXPECT_EQ(fs::status(extracted / "Parlivo — Famille").permissions(), folder_mode);
  EXPECT_EQ(test_support::read_file(extracted / "Parlivo — Famille/_chat.txt"), transcript);
}

TEST_F(ExportArchive, KeepsAnEmptyMediaFolder) {
  ASSERT_TRUE(write(make_media({})));
  EXPECT_EQ(python_listing(archive),
            "Parlivo — Famille/|0|1|0\n"
            "Parlivo — Famille/Médias/|0|1|0\n"
            "Parlivo — Famille/_chat.txt|8|1|34\n");
  // zipinfo -1 prints one name per line, so the line feed in the expected text proves that the
  // folder is an entry of its own and not just the start of a file's path.
  const auto zipinfo = run_command("zipinfo -1 " + quoted(archive.string()));
  EXPECT_THAT(zipinfo.output, HasSubstr("Parlivo — Famille/Médias/\n"));
}

// The transcript is deflated whole beside the archive and handed to libzip as it is: many of
// libzip's reads, a CRC computed apart, and sizes that must agree for every reader.
TEST_F(ExportArchive, CarriesALongTranscriptDeflatedBesideTheArchive) {
  std::string long_transcript;
  // Each line takes 67 bytes plus the digits of its number, which makes about 2.87 MB in all. The
  // lines are nearly alike, so the archive can be held to less than a quarter of that.
  for (int i = 0; i < 40'000; ++i) {
    long_transcript += "[05/03/2024, 14:07:09] Moi: Message " + std::to_string(i) +
                       " : on se retrouve à la gare ?\n";
  }
  const auto media = make_media({{"note.txt", std::string(5000, 'a')}});
  {
    // The fixture's write always sends its own short transcript, so this test opens the archive
    // itself. The block ends the descriptor's life before the readers start.
    const ArchiveFile file(archive);
    ASSERT_TRUE(
        write_export_archive(file.fd(), {"Parlivo — Famille", long_transcript, media}, nullptr));
  }

  EXPECT_THAT(python_listing(archive), HasSubstr("Parlivo — Famille/_chat.txt|8|1|" +
                                                 std::to_string(long_transcript.size()) + "\n"));
  const auto unzip = run_command("unzip -t " + quoted(archive.string()));
  EXPECT_THAT(unzip.output, HasSubstr("No errors detected")) << unzip.output;
  const auto extracted = run_command("bsdtar -xOf " + quoted(archive.string()) + " " +
                                     quoted("Parlivo — Famille/_chat.txt"));
  ASSERT_EQ(extracted.exit_code, 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(extracted.output == long_transcript);
  EXPECT_LT(fs::file_size(archive), long_transcript.size() / 4);
}

// Files larger than the writer's buffers, and of sizes about them: each entry's local header is
// completed after its data, sometimes in bytes already handed over to the disk. A reader that
// streams the archive from its start trusts those local headers alone.
TEST_F(ExportArchive, CompletesLocalHeadersOfFilesLargerThanItsBuffers) {
  // The sizes fall on both sides of 1 MiB (1'048'576 bytes): b.jpg is exactly that and e.jpg 30
  // bytes less. Only f.txt is deflated; the others are stored.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.mov", random_bytes(2'600'000)},      {"b.jpg", random_bytes(1 << 20)},
      {"c.jpg", random_bytes(700'000)},        {"d.bin", random_bytes(1'200'000)},
      {"e.jpg", random_bytes((1 << 20) - 30)}, {"f.txt", std::string(3'000'000, 'f')},
  };
  ASSERT_TRUE(write(make_media(files)));

  EXPECT_THAT(python_listing(archive), HasSubstr("Parlivo — Famille/Médias/a.mov|0|1|2600000\n"));
  ScratchFolder streamed;
  // Through a pipe: bsdtar cannot seek to the central directory and reads the entries in turn.
  const auto extract = run_command("cat " + quoted(archive.string()) + " | (cd " +
                                   quoted(streamed.path().string()) + " && bsdtar -xf -)");
  ASSERT_EQ(extract.exit_code, 0) << extract.output;
  for (const auto& [name, contents] : files) {
    EXPECT_TRUE(test_support::read_file(streamed / "Parlivo — Famille/Médias" / name) == contents)
        << name;
  }
  EXPECT_EQ(test_support::read_file(streamed / "Parlivo — Famille/_chat.txt"), transcript);
}

TEST_F(ExportArchive, JudgesCompressionByExtension) {
  EXPECT_TRUE(is_already_compressed("IMG_0001.HEIC"));
  EXPECT_TRUE(is_already_compressed("clip.MoV"));
  EXPECT_TRUE(is_already_compressed("archive.tar.gz"));
  // Only the last component counts: the folder's ".txt" does not hide the ".mov" of the file.
  EXPECT_TRUE(is_already_compressed("Parlivo — a.txt/Médias/clip.mov"));
  EXPECT_FALSE(is_already_compressed("notes.txt"));
  EXPECT_FALSE(is_already_compressed("jpg"));
  // The last dot of this path belongs to the folder; the file is named "jpg" and has no extension,
  // so it is deflated.
  EXPECT_FALSE(is_already_compressed("Parlivo — a.jpg/Médias/jpg"));
  EXPECT_FALSE(is_already_compressed("document.pdf"));
}

TEST_F(ExportArchive, NamesTheFileThatChangedOrCannotBeReadSinceItWasCollected) {
  const struct {
    const char* change;
    std::function<void(const fs::path&)> apply;
  } cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"cut shorter", [](const fs::path& file) { fs::resize_file(file, 100); }},
      {"grown", [](const fs::path& file) { fs::resize_file(file, 300'000); }},
      {"replaced by a file of the same size",
       [](const fs::path& file) {
         // The new file has the same size and the same bytes as the old one, so neither a size
         // check nor a comparison of contents could notice the swap.
         write_file(file.string() + ".new", random_bytes(200'000));
         fs::rename(file.string() + ".new", file);
       }},
      {"replaced by a folder",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      // Opening it for reading would wait for a writer that never comes.
      {"replaced by a FIFO",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
       }},
      {"replaced by a symbolic link",
       [](const fs::path& file) {
         // A plain open would follow the link and find the same 200'000 bytes, so the link itself
         // has to be noticed.
         write_file(file.string() + ".copie", random_bytes(200'000));
         fs::remove(file);
         fs::create_symlink(file.string() + ".copie", file);
       }},
      {"its folder replaced by a link",
       [](const fs::path& file) {
         // The file stays the very one that was collected; only a folder on its path has become a
         // link. Checking the last component alone would let this case through.
         const fs::path folder = file.parent_path();
         fs::rename(folder, folder.string() + "-ailleurs");
         fs::create_directory_symlink(folder.string() + "-ailleurs", folder);
       }},
  };
  for (const auto& c : cases) {
    // The cases leave folders, links, a FIFO and renamed copies behind, all under Library, so each
    // one starts again from nothing.
    fs::remove_all(home / "Library");
    fs::remove(archive);
    const auto media = make_media({{"a.mov", random_bytes(200'000)}, {"b.txt", "b"}});
    c.apply(attachments / "a.mov");
    const auto written = write(media);
    ASSERT_FALSE(written) << c.change;
    EXPECT_NE(written.error().error, std::errc::operation_canceled) << c.change;
    // The failure points into the summary the caller passed, not to a copy, so media must outlive
    // the result. files[0] is a.mov, the one file the case altered.
    EXPECT_EQ(written.error().unreadable, &media.files[0]) << c.change;
  }
}

// Checks that the bytes reported while writing never go back, and asks for a cancel once
// cancel_after reports of whatever phase have come in. The default is far more than a test here
// produces, so it means no cancel.
struct CancellingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override {
    if (progress.phase == ExportPhase::writing) {
      EXPECT_GE(progress.done, last_done);
      last_done = progress.done;
      total = progress.total;
    }
    ++progress_calls;
  }
  bool cancel_requested() const override { return progress_calls >= cancel_after; }

  std::uint64_t last_done = 0;
  std::uint64_t total = 0;
  int progress_calls = 0;
  int cancel_after = 1'000'000;
};

TEST_F(ExportArchive, ReportsBytesAsTheyAreReadAndStopsWhenCancelled) {
  const auto media =
      make_media({{"a.mov", random_bytes(200'000)}, {"b.mov", random_bytes(200'000)}});
  CancellingObserver observer;
  ASSERT_TRUE(write(media, &observer));
  // Two files of 200'000 bytes and the 34 of the transcript: progress counts source bytes, not
  // archive bytes.
  EXPECT_EQ(observer.last_done, 400'034u);
  EXPECT_EQ(observer.total, 400'034u);
  // Many reports per file, not one per entry.
  EXPECT_GT(observer.progress_calls, 10);

  fs::remove(archive);
  CancellingObserver cancelling;
  // The cancel is asked for from the third report on, well before the last byte: a full write
  // makes more than ten.
  cancelling.cancel_after = 3;
  const auto cancelled = write(media, &cancelling);
  EXPECT_EQ(error_of(cancelled), std::errc::operation_canceled);
  EXPECT_EQ(cancelled.error().unreadable, nullptr);
  EXPECT_LT(cancelling.last_done, 400'034u);
}

TEST_F(ExportArchive, ReportsAFullDisk) {
  SmallVolume volume(output.path(), "256k");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  // A .mov is stored as it is, so 600'000 bytes cannot fit in 256k. The source lies in the home
  // folder, outside the small volume, so only the archive runs out of space.
  const auto media = make_media({{"gros.mov", random_bytes(600'000)}});
  const auto written = write(media);
  EXPECT_EQ(error_of(written), std::errc::no_space_on_device);
  EXPECT_EQ(written.error().unreadable, nullptr);
}

}  // namespace
}  // namespace parlivo::exports
