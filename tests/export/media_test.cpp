#include "core/export/media.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"
#include "tests/export/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using parlivo::test_support::entries_of;
using parlivo::test_support::read_file;
using parlivo::test_support::ScratchFolder;
using parlivo::test_support::SmallVolume;
using parlivo::test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SanitizeFileName, ReplacesSeparatorsAndControlsThenTrims) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"a/b: c", "a_b_ c"},
      {"dossier\\fichier", "dossier_fichier"},
      {"   ", "média"},
      {"", "média"},
      {"\xE2\x80\x83", "média"},  // U+2003 only
      {"  photo.jpg \xC2\xA0", "photo.jpg"},
      {"\tphoto", "_photo"},  // replaced before trimming, so it stays
      {"un\ndeux\x7F", "un_deux_"},
      {"nom\xC2\x85", "nom_"},  // U+0085 is a C1 control before it is blank
      {".", "."},
      {"..", ".."},
      {"Été ~ 'quote' — ok", "Été ~ 'quote' — ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
  }
}

TEST(UniqueFileName, NumbersTakenNamesBeforeTheExtension) {
  ScratchFolder folder;
  const struct {
    std::string_view taken;
    std::string_view expected;
  } cases[] = {
      {"IMG_0001.HEIC", "IMG_0001 (2).HEIC"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {".profile", ".profile (2)"},
      {"notes.", "notes (2)."},
      {"Parlivo — Famille.zip", "Parlivo — Famille (2).zip"},
      {"sans extension", "sans extension (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unique_file_name(folder.path(), c.taken), c.taken);
    write_file(folder / std::string(c.taken), "x");
    EXPECT_EQ(unique_file_name(folder.path(), c.taken), c.expected);
  }
  // "." and ".." always exist: their stem becomes "média".
  EXPECT_EQ(unique_file_name(folder.path(), ".."), "média (2)");
  // Folders and files both count; the first free number wins.
  fs::create_directory(folder / "IMG_0001 (2).HEIC");
  write_file(folder / "IMG_0001 (3).HEIC", "x");
  EXPECT_EQ(unique_file_name(folder.path(), "IMG_0001.HEIC"), "IMG_0001 (4).HEIC");
  // The wished name is sanitised first.
  write_file(folder / "a_b.txt", "x");
  EXPECT_EQ(unique_file_name(folder.path(), " a/b.txt "), "a_b (2).txt");
}

TEST(UniqueFileName, ShortensNamesToTheLimitOnCharacterBoundaries) {
  ScratchFolder folder;
  const std::string long_stem(120, 'e');
  const std::string accented = long_stem + "ééééé";  // 130 bytes, 2-byte characters at the end
  EXPECT_EQ(unique_file_name(folder.path(), accented + ".HEIC", 128), long_stem + "é.HEIC");
  write_file(folder / (long_stem + "é.HEIC"), "x");
  const std::string numbered = unique_file_name(folder.path(), accented + ".HEIC", 128);
  EXPECT_EQ(numbered, long_stem.substr(0, 119) + " (2).HEIC");
  EXPECT_LE(numbered.size(), 128u);
  EXPECT_EQ(unique_file_name(folder.path(), "court.png", 128), "court.png");
  // An extension too long to keep is cut with the rest of the name.
  const std::string odd = "a." + std::string(200, 'x');
  const std::string fitted = unique_file_name(folder.path(), odd, 100);
  EXPECT_EQ(fitted.size(), 100u);
  EXPECT_TRUE(odd.starts_with(fitted));
}

class CopyAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media);
    saved_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  ScratchFolder home;
  ScratchFolder output;
  fs::path media = output / "Médias";

 private:
  std::optional<std::string> saved_home_;
};

TEST_F(CopyAttachment, CopiesFromTheHomeFolderWithContentsAndPermissions) {
  write_file(home / "Library/Messages/Attachments/ab/IMG_0001.HEIC", "image-bytes");
  fs::permissions(home / "Library/Messages/Attachments/ab/IMG_0001.HEIC",
                  fs::perms::owner_read | fs::perms::group_read);
  const auto kept =
      copy_attachment({"IMG_0001.HEIC", "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"}, media);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, (AttachmentRef{"Médias/IMG_0001.HEIC",
                                   "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"}));
  EXPECT_EQ(read_file(media / "IMG_0001.HEIC"), "image-bytes");
  EXPECT_EQ(fs::status(media / "IMG_0001.HEIC").permissions(),
            fs::perms::owner_read | fs::perms::group_read);
  EXPECT_THAT(entries_of(media), ElementsAre("IMG_0001.HEIC"));
}

TEST_F(CopyAttachment, DropsWhatIsNotAFileOnThisMachine) {
  fs::create_directories(home / "dossier");
  const AttachmentRef dropped[] = {
      {"sans chemin", std::nullopt},
      {"disparu.jpg", "~/Library/Messages/Attachments/disparu.jpg"},
      {"dossier", (home / "dossier").string()},
      {"lien cassé", (home / "lien").string()},
  };
  fs::create_symlink(home / "nulle-part", home / "lien");
  for (const auto& attachment : dropped) {
    const auto outcome = copy_attachment(attachment, media);
    ASSERT_TRUE(outcome.has_value()) << attachment.label;
    EXPECT_FALSE(outcome->has_value()) << attachment.label;
  }
  EXPECT_THAT(entries_of(media), IsEmpty());
}

TEST_F(CopyAttachment, FailsWhenTheSourceCannotBeQueried) {
  // A file where a folder is expected gives ENOTDIR: not "missing", so the export must stop.
  write_file(home / "fichier", "x");
  const auto outcome = copy_attachment({"x.jpg", "~/fichier/x.jpg"}, media);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), std::errc::not_a_directory);
  EXPECT_THAT(entries_of(media), IsEmpty());
}

TEST_F(CopyAttachment, ExpandsTildeOnlyAsALeadingFolder) {
  write_file(output / "~rel/a.txt", "relatif");
  const fs::path previous = fs::current_path();
  fs::current_path(output.path());
  const auto outcome = copy_attachment({"a.txt", "~rel/a.txt"}, media);
  ::unsetenv("HOME");
  write_file(output / "Library/b.txt", "sans HOME");
  const auto without_home = copy_attachment({"b.txt", "~/Library/b.txt"}, media);
  fs::current_path(previous);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  ASSERT_TRUE(without_home.has_value() && without_home->has_value());
  EXPECT_EQ(read_file(media / "a.txt"), "relatif");
  EXPECT_EQ(read_file(media / "b.txt"), "sans HOME");
}

TEST_F(CopyAttachment, NeverOverwritesAFileNamedLikeTheTemporaryCopy) {
  write_file(home / "a", "premier");
  write_file(home / "b", "second");
  ASSERT_TRUE(copy_attachment({".photo.copying", (home / "a").string()}, media).has_value());
  const auto second = copy_attachment({"photo", (home / "b").string()}, media);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(read_file(media / ".photo.copying"), "premier");
  EXPECT_EQ(read_file(media / "photo"), "second");
  EXPECT_THAT(entries_of(media), ElementsAre(".photo.copying", "photo"));
}

TEST_F(CopyAttachment, ShortensNamesLongerThanTheFileSystemAllows) {
  write_file(home / "a", "1");
  write_file(home / "b", "2");
  std::string label;
  while (label.size() < 300) label += "Été ";
  label += ".mov";
  for (const char* source : {"a", "b"}) {
    const auto kept = copy_attachment({label, (home / source).string()}, media);
    ASSERT_TRUE(kept.has_value() && kept->has_value()) << kept.error().message();
    const std::string name = (*kept)->label.substr(std::string("Médias/").size());
    EXPECT_LE(name.size() + std::string(".copying").size() + 1, 255u);
    EXPECT_TRUE(name.ends_with(".mov"));
    EXPECT_TRUE(text::is_valid_utf8(name));
  }
  EXPECT_EQ(entries_of(media).size(), 2u);
}

TEST_F(CopyAttachment, RemovesTheTemporaryCopyWhenTheDiskIsFull) {
  SmallVolume volume(media, "64k");
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  write_file(home / "gros.mov", std::string(512 * 1024, 'v'));
  const auto outcome = copy_attachment({"gros.mov", (home / "gros.mov").string()}, media);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), std::errc::no_space_on_device);
  EXPECT_THAT(entries_of(media), IsEmpty());
}

struct RecordingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override { seen.push_back(progress); }
  bool cancel_requested() const override { return seen.size() >= cancel_after; }

  std::vector<ExportProgress> seen;
  std::size_t cancel_after = static_cast<std::size_t>(-1);
};

TEST_F(CopyAttachment, CollectsInReadOrderAndCountsMissingFiles) {
  write_file(home / "x/IMG_0001.HEIC", "un");
  write_file(home / "y/IMG_0001.HEIC", "deux");
  std::vector<ChatMessage> messages = {
      {"Moi", "texte seul", {{"média indisponible", std::nullopt}}, {}},
      {"Moi", "", {{"IMG_0001.HEIC", "~/x/IMG_0001.HEIC"}, {"parti.jpg", "~/parti.jpg"}}, {}},
      {"Eux", "", {{"IMG_0001.HEIC", "~/y/IMG_0001.HEIC"}}, {}},
  };
  RecordingObserver observer;
  const auto summary = collect_media(messages, media, &observer);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->copied, 2u);
  EXPECT_EQ(summary->missing, 1u);
  EXPECT_THAT(messages[0].attachments, IsEmpty());
  EXPECT_THAT(messages[1].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001.HEIC", "~/x/IMG_0001.HEIC"}));
  EXPECT_THAT(messages[2].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001 (2).HEIC", "~/y/IMG_0001.HEIC"}));
  EXPECT_EQ(read_file(media / "IMG_0001 (2).HEIC"), "deux");
  EXPECT_THAT(observer.seen, ElementsAre(ExportProgress{ExportPhase::copying, 1, 3},
                                         ExportProgress{ExportPhase::copying, 2, 3},
                                         ExportProgress{ExportPhase::copying, 3, 3}));
}

TEST_F(CopyAttachment, StopsAtTheFirstFailureOrWhenCancelled) {
  write_file(home / "a.jpg", "a");
  write_file(home / "fichier", "x");
  write_file(home / "c.jpg", "c");
  std::vector<ChatMessage> failing = {
      {"Moi", "", {{"a.jpg", "~/a.jpg"}, {"b.jpg", "~/fichier/b.jpg"}}, {}},
      {"Moi", "", {{"c.jpg", "~/c.jpg"}}, {}},
  };
  const auto failed = collect_media(failing, media);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(entries_of(media), ElementsAre("a.jpg"));

  fs::remove_all(media);
  fs::create_directory(media);
  std::vector<ChatMessage> cancelled = {
      {"Moi", "", {{"a.jpg", "~/a.jpg"}, {"c.jpg", "~/c.jpg"}}, {}},
  };
  RecordingObserver observer;
  observer.cancel_after = 1;
  const auto stopped = collect_media(cancelled, media, &observer);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
  EXPECT_THAT(entries_of(media), ElementsAre("a.jpg"));
}

}  // namespace
}  // namespace parlivo
