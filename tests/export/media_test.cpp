#include "core/export/media.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"
#include "tests/export/scratch_folder.hpp"

namespace parlivo {
namespace {

namespace fs = std::filesystem;
using parlivo::test_support::ScratchFolder;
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
      // Bidirectional controls are dropped, not replaced: "fdp.exe" cannot pose as "exe.pdf".
      {"facture\u202Efdp.exe", "facturefdp.exe"},
      {"\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069nom", "nom"},
      {" \u202E ", "média"},
      {"\u2069 photo.jpg", "photo.jpg"},
      {"a\u2060b\u200Dc", "a\u2060b\u200Dc"},  // other invisible characters are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
  }
}

TEST(UniqueFileNames, NumbersTakenNamesBeforeTheExtension) {
  UniqueFileNames names;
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
    EXPECT_EQ(names.claim(c.taken), c.taken);
    EXPECT_EQ(names.claim(c.taken), c.expected);
  }
  // "." and ".." name folders that always exist: their stem becomes "média".
  EXPECT_EQ(names.claim(".."), "média (2)");
  // A name handed out as such counts like a numbered one; the first free number wins.
  EXPECT_EQ(names.claim("IMG_0001 (3).HEIC"), "IMG_0001 (3).HEIC");
  EXPECT_EQ(names.claim("IMG_0001.HEIC"), "IMG_0001 (4).HEIC");
  EXPECT_EQ(names.claim("photo (2).jpg"), "photo (2).jpg");
  EXPECT_EQ(names.claim("photo.jpg"), "photo.jpg");
  EXPECT_EQ(names.claim("photo.jpg"), "photo (3).jpg");
  // The wished name is sanitised first.
  EXPECT_EQ(names.claim("a_b.txt"), "a_b.txt");
  EXPECT_EQ(names.claim(" a/b.txt "), "a_b (2).txt");
  // Names that a case-insensitive volume would merge are told apart.
  EXPECT_EQ(names.claim("Vacances.JPG"), "Vacances.JPG");
  EXPECT_EQ(names.claim("vacances.jpg"), "vacances (2).jpg");
}

TEST(UniqueFileNames, GivesEachOfManyEqualNamesItsOwnNumber) {
  UniqueFileNames names;
  std::set<std::string> given;
  for (int i = 1; i <= 10'000; ++i) given.insert(names.claim("Audio Message.caf"));
  EXPECT_EQ(given.size(), 10'000u);
  EXPECT_TRUE(given.contains("Audio Message.caf"));
  EXPECT_TRUE(given.contains("Audio Message (10000).caf"));
}

TEST(UniqueFileNames, ShortensNamesToTheLimitOnCharacterBoundaries) {
  UniqueFileNames names(128);
  const std::string long_stem(120, 'e');
  const std::string accented = long_stem + "ééééé";  // 130 bytes, 2-byte characters at the end
  EXPECT_EQ(names.claim(accented + ".HEIC"), long_stem + "é.HEIC");
  const std::string numbered = names.claim(accented + ".HEIC");
  EXPECT_EQ(numbered, long_stem.substr(0, 119) + " (2).HEIC");
  EXPECT_LE(numbered.size(), 128u);
  EXPECT_EQ(names.claim("court.png"), "court.png");
  // An extension too long to keep is cut with the rest of the name.
  const std::string odd = "a." + std::string(200, 'x');
  const std::string fitted = UniqueFileNames(100).claim(odd);
  EXPECT_EQ(fitted.size(), 100u);
  EXPECT_TRUE(odd.starts_with(fitted));
  EXPECT_EQ(cut_file_name("aé", 2), "a");
  EXPECT_EQ(cut_file_name("aé", 3), "aé");
}

class CollectMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Collects one message with the given attachments.
  std::expected<MediaSummary, std::error_code> collect(std::vector<AttachmentRef> attachments,
                                                       ChatMessage* message = nullptr) {
    std::vector<ChatMessage> messages = {{"Moi", "", std::move(attachments), {}}};
    auto summary = collect_media(messages);
    if (message) *message = messages[0];
    return summary;
  }

  ScratchFolder scratch;
  fs::path home = scratch / "utilisateur";

 private:
  std::optional<std::string> saved_home_;
};

TEST_F(CollectMedia, FindsFilesFromTheHomeFolder) {
  write_file(home / "Library/Messages/Attachments/ab/IMG_0001.HEIC", "image-bytes");
  fs::permissions(home / "Library/Messages/Attachments/ab/IMG_0001.HEIC",
                  fs::perms::owner_read | fs::perms::group_read);
  ChatMessage message;
  const auto summary =
      collect({{"IMG_0001.HEIC", "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"}}, &message);
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(message.attachments, ElementsAre(AttachmentRef{
                                       "Médias/IMG_0001.HEIC",
                                       "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"}));
  ASSERT_EQ(summary->files.size(), 1u);
  const MediaFile& file = summary->files[0];
  EXPECT_EQ(file.name, "IMG_0001.HEIC");
  EXPECT_EQ(file.source, home / "Library/Messages/Attachments/ab/IMG_0001.HEIC");
  EXPECT_EQ(file.size, 11u);
  EXPECT_EQ(file.permissions, 0440u);
  EXPECT_EQ(summary->missing, 0u);
}

TEST_F(CollectMedia, DropsWhatIsNotAFileOnThisMachine) {
  fs::create_directories(home / "dossier");
  fs::create_symlink(home / "nulle-part", home / "lien");
  // Files that paths climbing with ".." would reach: never followed, even though they exist.
  write_file(scratch / "privé.txt", "secret");
  write_file(home / "Library/Messages/privé.txt", "secret");
  const AttachmentRef dropped[] = {
      {"sans chemin", std::nullopt},
      {"disparu.jpg", "~/Library/Messages/Attachments/disparu.jpg"},
      {"dossier", (home / "dossier").string()},
      {"lien cassé", (home / "lien").string()},
      {"privé.txt", "~/../privé.txt"},
      {"privé.txt", "~/Library/Messages/Attachments/../privé.txt"},
      {"privé.txt", (home / "Library/Messages/Attachments/..").string() + "/privé.txt"},
      {"privé.txt", (home / "..").string()},
  };
  for (const auto& attachment : dropped) {
    ChatMessage message;
    const auto summary = collect({attachment}, &message);
    ASSERT_TRUE(summary.has_value()) << attachment.path.value_or("");
    EXPECT_THAT(summary->files, IsEmpty()) << attachment.path.value_or("");
    EXPECT_EQ(summary->missing, attachment.path ? 1u : 0u) << attachment.path.value_or("");
    EXPECT_THAT(message.attachments, IsEmpty());
  }
  // Dots inside a name are no climb.
  write_file(home / "a..b/..photo", "x");
  const auto kept = collect({{"..photo", "~/a..b/..photo"}});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->files.size(), 1u);
}

TEST_F(CollectMedia, FailsWhenTheSourceCannotBeQueried) {
  // A file where a folder is expected gives ENOTDIR: not "missing", so the export must stop.
  write_file(home / "fichier", "x");
  const auto summary = collect({{"x.jpg", "~/fichier/x.jpg"}});
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), std::errc::not_a_directory);
}

TEST_F(CollectMedia, ExpandsTildeOnlyAsALeadingFolder) {
  write_file(scratch / "~rel/a.txt", "relatif");
  write_file(scratch / "Library/b.txt", "sans HOME");
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  const auto relative = collect({{"a.txt", "~rel/a.txt"}});
  ::unsetenv("HOME");
  const auto without_home = collect({{"b.txt", "~/Library/b.txt"}});
  fs::current_path(previous);
  ASSERT_TRUE(relative.has_value() && without_home.has_value());
  ASSERT_EQ(relative->files.size(), 1u);
  ASSERT_EQ(without_home->files.size(), 1u);
  EXPECT_EQ(relative->files[0].source, "~rel/a.txt");
  EXPECT_EQ(without_home->files[0].source, "Library/b.txt");
}

TEST_F(CollectMedia, ShortensNamesLongerThanTheFileSystemAllows) {
  write_file(home / "a", "1");
  write_file(home / "b", "2");
  std::string label;
  while (label.size() < 300) label += "Été ";
  label += ".mov";
  const auto summary = collect({{label, (home / "a").string()}, {label, (home / "b").string()}});
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->files.size(), 2u);
  for (const auto& file : summary->files) {
    EXPECT_LE(file.name.size(), 255u);
    EXPECT_TRUE(file.name.ends_with(".mov"));
    EXPECT_TRUE(text::is_valid_utf8(file.name));
  }
  EXPECT_NE(summary->files[0].name, summary->files[1].name);
}

struct RecordingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override { seen.push_back(progress); }
  bool cancel_requested() const override { return seen.size() >= cancel_after; }

  std::vector<ExportProgress> seen;
  std::size_t cancel_after = static_cast<std::size_t>(-1);
};

TEST_F(CollectMedia, NamesInReadOrderListsByNameAndCountsMissingFiles) {
  write_file(home / "x/IMG_0001.HEIC", "un");
  write_file(home / "y/IMG_0001.HEIC", "deux");
  write_file(home / "z/Autre.png", "trois");
  std::vector<ChatMessage> messages = {
      {"Moi", "texte seul", {{"média indisponible", std::nullopt}}, {}},
      {"Moi", "", {{"IMG_0001.HEIC", "~/x/IMG_0001.HEIC"}, {"parti.jpg", "~/parti.jpg"}}, {}},
      {"Eux", "", {{"IMG_0001.HEIC", "~/y/IMG_0001.HEIC"}, {"Autre.png", "~/z/Autre.png"}}, {}},
  };
  RecordingObserver observer;
  const auto summary = collect_media(messages, &observer);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->missing, 1u);
  EXPECT_THAT(messages[0].attachments, IsEmpty());
  EXPECT_THAT(messages[1].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001.HEIC", "~/x/IMG_0001.HEIC"}));
  EXPECT_THAT(messages[2].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001 (2).HEIC", "~/y/IMG_0001.HEIC"},
                          AttachmentRef{"Médias/Autre.png", "~/z/Autre.png"}));
  std::vector<std::string> names;
  for (const auto& file : summary->files) names.push_back(file.name);
  EXPECT_THAT(names, ElementsAre("Autre.png", "IMG_0001 (2).HEIC", "IMG_0001.HEIC"));
  EXPECT_EQ(summary->files[1].source, home / "y/IMG_0001.HEIC");
  EXPECT_THAT(observer.seen, ElementsAre(ExportProgress{ExportPhase::copying, 1, 4},
                                         ExportProgress{ExportPhase::copying, 2, 4},
                                         ExportProgress{ExportPhase::copying, 3, 4},
                                         ExportProgress{ExportPhase::copying, 4, 4}));
}

TEST_F(CollectMedia, StopsAtTheFirstFailureOrWhenCancelled) {
  write_file(home / "a.jpg", "a");
  write_file(home / "fichier", "x");
  write_file(home / "c.jpg", "c");
  std::vector<ChatMessage> failing = {
      {"Moi", "", {{"a.jpg", "~/a.jpg"}, {"b.jpg", "~/fichier/b.jpg"}}, {}},
      {"Moi", "", {{"c.jpg", "~/c.jpg"}}, {}},
  };
  EXPECT_EQ(collect_media(failing).error(), std::errc::not_a_directory);

  std::vector<ChatMessage> cancelled = {
      {"Moi", "", {{"a.jpg", "~/a.jpg"}, {"c.jpg", "~/c.jpg"}}, {}},
  };
  RecordingObserver observer;
  observer.cancel_after = 1;
  EXPECT_EQ(collect_media(cancelled, &observer).error(), std::errc::operation_canceled);
  EXPECT_EQ(observer.seen.size(), 1u);
}

}  // namespace
}  // namespace parlivo
