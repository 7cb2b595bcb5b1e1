#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "core/common/text.hpp"
#include "core/export/export_observer.hpp"
#include "core/export/file_names.hpp"
#include "core/export/media_collection.hpp"
#include "tests/support/scratch_folder.hpp"

namespace parlivo::exports {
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
      // Names no volume takes as they are.
      {".", "_"},
      {"..", "__"},
      {"fin.", "fin_"},
      {"fin...", "fin___"},
      {"fin . \t", "fin . _"},
      {"fin . ", "fin__"},
      {"Qui vient ? \"Soirée\" *", "Qui vient _ _Soirée_ _"},
      {"a:b|c<d>", "a_b_c_d_"},
      {"photo>IMG_0001.jpg", "photo_IMG_0001.jpg"},
      {"ligne\u2028suite\u2029", "ligne_suite_"},
      {"CON", "CON_"},
      {"aux.txt", "aux_.txt"},
      {"Com1.tar.gz", "Com1_.tar.gz"},
      {"lpt9", "lpt9_"},
      {"COM\u00B9.log", "COM\u00B9_.log"},
      {"nul.", "nul_"},
      // Only the names themselves are kept for devices.
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      {"NULL", "NULL"},
      {".con", ".con"},
      {"my aux.txt", "my aux.txt"},
      {"Été ~ 'quote' — ok", "Été ~ 'quote' — ok"},
      // Bidirectional controls are dropped, not replaced: "fdp.exe" cannot pose as "exe.pdf".
      {"facture\u202Efdp.exe", "facturefdp.exe"},
      {"\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u061Cnom", "nom"},
      {" \u202E ", "média"},
      {"\u2069 photo.jpg", "photo.jpg"},
      {"a\u2060b\u200Dc", "a\u2060b\u200Dc"},  // other invisible characters are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.input;
  }
}

TEST(SanitizePrefixedFileName, AppliesTheWholeNameRulesToTheNameAsWritten) {
  const struct {
    std::string_view name;
    std::string_view expected;
  } cases[] = {
      {"CON", "Parlivo — CON"},       {"aux.txt", "Parlivo — aux.txt"},
      {"  LPT1  ", "Parlivo — LPT1"}, {"Famille / Amis", "Parlivo — Famille _ Amis"},
      {"fin.", "Parlivo — fin_"},     {"fin . ", "Parlivo — fin__"},
      {"..", "Parlivo — __"},  // the prefix's blank stays
      {"\u202E ", "Parlivo — média"}, {"", "Parlivo — média"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_prefixed_file_name("Parlivo — ", c.name), c.expected) << c.name;
  }
  // Without a prefix, the name as written is the part itself.
  EXPECT_EQ(sanitize_prefixed_file_name("", "CON"), "CON_");
  EXPECT_EQ(sanitize_prefixed_file_name("", " "), "média");
}

TEST(PlainFileName, KeepsOnlyWhatEveryFileSystemTakes) {
  EXPECT_EQ(plain_file_name("Parlivo — Famille (été) 2024.zip", 100),
            "Parlivo - Famille (_t_) 2024.zip");
  EXPECT_EQ(plain_file_name("Parlivo — 😀~'#", 100), "Parlivo - ____");
  // Cut short, and never ending with a dot or a blank.
  EXPECT_EQ(plain_file_name("Parlivo — a. b", 12), "Parlivo - a_");
  EXPECT_EQ(plain_file_name(std::string(300, 'x'), 80), std::string(80, 'x'));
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
      {"Parlivo — Famille.zip", "Parlivo — Famille (2).zip"},
      {"sans extension", "sans extension (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names.claim(c.taken), c.taken);
    EXPECT_EQ(names.claim(c.taken), c.expected);
  }
  // A name ending in a dot is claimed in its portable form.
  EXPECT_EQ(names.claim("notes."), "notes_");
  EXPECT_EQ(names.claim("notes_"), "notes_ (2)");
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

TEST(UniqueFileNames, TellsApartNamesThatAMacVolumeTakesForOne) {
  UniqueFileNames names;
  const struct {
    std::string_view wished;
    std::string_view given;
  } cases[] = {
      {"Été.jpg", "Été.jpg"},
      {"été.jpg", "été (2).jpg"},                          // another case, composed
      {"e\u0301te\u0301.jpg", "e\u0301te\u0301 (3).jpg"},  // decomposed
      {"E\u0301TE\u0301.JPG", "E\u0301TE\u0301 (4).JPG"},
      {"Ete.jpg", "Ete.jpg"},  // accents still count
      {"kelvin.jpg", "kelvin.jpg"},
      {"\u212Aelvin.jpg", "\u212Aelvin (2).jpg"},  // KELVIN SIGN folds to k
      {"Straße.txt", "Straße.txt"},
      {"STRASSE.txt", "STRASSE (2).txt"},
      {"ÉTÉ (2).jpg", "ÉTÉ (2) (2).jpg"},  // a numbered name is taken like any other
  };
  for (const auto& c : cases) EXPECT_EQ(names.claim(c.wished), c.given) << c.wished;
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
  // A cut that leaves a device name Windows keeps gives up its last character instead.
  EXPECT_EQ(UniqueFileNames(7).claim("AUXILIAIRE.txt"), "AU_.txt");
  EXPECT_EQ(UniqueFileNames(8).claim("com1erreur.pdf"), "com_.pdf");
  EXPECT_EQ(UniqueFileNames(9).claim("COM\u00B9xxxxx.pdf"), "COM_.pdf");
}

class CollectMedia : public ::testing::Test {
 protected:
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
  test_support::ScopedHome scoped_home{home};
  fs::path attachments = home / "Library/Messages/Attachments";
};

TEST_F(CollectMedia, FindsFilesInTheMessagesFolderByEitherPath) {
  write_file(attachments / "ab/IMG_0001.HEIC", "image-bytes");
  write_file(attachments / "cd/IMG_0002.HEIC", "autre");
  // Older systems stored the absolute path.
  const std::string absolute = (attachments / "cd/IMG_0002.HEIC").string();
  ChatMessage message;
  const auto summary =
      collect({{"IMG_0001.HEIC", "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"},
               {"IMG_0002.HEIC", absolute}},
              &message);
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(message.attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001.HEIC",
                                        "~/Library/Messages/Attachments/ab/IMG_0001.HEIC"},
                          AttachmentRef{"Médias/IMG_0002.HEIC", absolute}));
  ASSERT_EQ(summary->files.size(), 2u);
  const MediaFile& file = summary->files[0];
  EXPECT_EQ(file.name, "IMG_0001.HEIC");
  EXPECT_EQ(file.source, "Attachments/ab/IMG_0001.HEIC");
  EXPECT_EQ(file.size, 11u);
  EXPECT_EQ(summary->missing, 0u);
  EXPECT_EQ(summary->unreadable, 0u);
}

TEST_F(CollectMedia, LeavesOutAndCountsWhatIsNotAReadableFileInTheMessagesFolder) {
  write_file(scratch / "privé.txt", "secret");
  write_file(home / "Library/Messages/privé.txt", "secret");
  write_file(home / "Documents/secret.txt", "secret");
  write_file(attachments / "fichier", "x");
  fs::create_directories(attachments / "dossier");
  fs::create_directories(home / "dossier");
  fs::create_symlink(attachments / "nulle-part", attachments / "lien cassé");
  fs::create_symlink(home / "Documents/secret.txt", attachments / "vers le secret");
  fs::create_symlink(home / "Documents", attachments / "vers les documents");
  fs::create_symlink(attachments / "boucle 2", attachments / "boucle 1");
  fs::create_symlink(attachments / "boucle 1", attachments / "boucle 2");
  ASSERT_EQ(::mkfifo((attachments / "fifo.jpg").c_str(), 0644), 0);
  const std::string too_long(300, 'x');
  enum Outcome { none, missing, unreadable };
  const struct {
    AttachmentRef attachment;
    Outcome outcome;
  } cases[] = {
      {{"sans chemin", std::nullopt}, none},
      {{"disparu.jpg", "~/Library/Messages/Attachments/disparu.jpg"}, missing},
      {{"lien cassé", "~/Library/Messages/Attachments/lien cassé"}, missing},
      // Outside the Messages folder, however it is reached: never followed.
      {{"secret.txt", "~/Documents/secret.txt"}, missing},
      {{"secret.txt", (home / "Documents/secret.txt").string()}, missing},
      {{"secret.txt", "~/Library/Messages/Attachments/vers le secret"}, missing},
      {{"secret.txt", "~/Library/Messages/Attachments/vers les documents/secret.txt"}, missing},
      {{"dossier", (home / "dossier").string()}, missing},
      {{"privé.txt", (scratch / "privé.txt").string()}, missing},
      {{"privé.txt", "~/../privé.txt"}, missing},
      {{"privé.txt", "~/Library/Messages/Attachments/../privé.txt"}, missing},
      {{"privé.txt", (attachments / "..").string() + "/privé.txt"}, missing},
      {{"privé.txt", (home / "..").string()}, missing},
      {{"Messages", "~/Library/Messages"}, missing},
      // Inside it, but nothing that can be read as a file.
      {{"dossier", "~/Library/Messages/Attachments/dossier"}, unreadable},
      {{"fifo.jpg", "~/Library/Messages/Attachments/fifo.jpg"}, unreadable},
      {{"boucle", "~/Library/Messages/Attachments/boucle 1"}, unreadable},
      {{"x.jpg", "~/Library/Messages/Attachments/fichier/x.jpg"}, unreadable},
      {{"long.jpg", "~/Library/Messages/Attachments/" + too_long + "/a.jpg"}, unreadable},
  };
  for (const auto& c : cases) {
    const std::string path = c.attachment.path.value_or("");
    ChatMessage message;
    const auto summary = collect({c.attachment}, &message);
    ASSERT_TRUE(summary.has_value()) << path;
    EXPECT_THAT(summary->files, IsEmpty()) << path;
    EXPECT_EQ(summary->missing, c.outcome == missing ? 1u : 0u) << path;
    EXPECT_EQ(summary->unreadable, c.outcome == unreadable ? 1u : 0u) << path;
    EXPECT_THAT(message.attachments, IsEmpty());
  }
  // Dots inside a name are no climb, and a link that stays inside the folder is followed.
  write_file(attachments / "a..b/..photo", "x");
  fs::create_symlink(attachments / "a..b/..photo", attachments / "raccourci");
  const auto kept = collect({{"..photo", "~/Library/Messages/Attachments/a..b/..photo"},
                             {"raccourci", "~/Library/Messages/Attachments/raccourci"}});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->files.size(), 1u);
  EXPECT_EQ(kept->files[0].source, "Attachments/a..b/..photo");
}

TEST_F(CollectMedia, WithoutHomeLooksInTheWorkingFolder) {
  write_file(scratch / "Library/Messages/Attachments/b.txt", "sans HOME");
  write_file(scratch / "~rel/a.txt", "relatif");
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  ::unsetenv("HOME");
  const auto without_home =
      collect({{"b.txt", "~/Library/Messages/Attachments/b.txt"}, {"a.txt", "~rel/a.txt"}});
  fs::current_path(previous);
  ASSERT_TRUE(without_home.has_value());
  ASSERT_EQ(without_home->files.size(), 1u);
  EXPECT_EQ(without_home->files[0].source, "Attachments/b.txt");
  EXPECT_EQ(without_home->missing, 1u);
}

TEST_F(CollectMedia, ShortensNamesLongerThanTheFileSystemAllows) {
  write_file(attachments / "a", "1");
  write_file(attachments / "b", "2");
  std::string label;
  while (label.size() < 300) label += "Été ";
  label += ".mov";
  const auto summary = collect(
      {{label, "~/Library/Messages/Attachments/a"}, {label, "~/Library/Messages/Attachments/b"}});
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->files.size(), 2u);
  for (const auto& file : summary->files) {
    EXPECT_LE(file.name.size(), 255u);
    EXPECT_TRUE(file.name.ends_with(".mov"));
    EXPECT_TRUE(text::is_valid_utf8(file.name));
  }
  EXPECT_NE(summary->files[0].name, summary->files[1].name);
}

TEST_F(CollectMedia, GivesOneNameToEveryAttachmentOfOneFile) {
  write_file(attachments / "a/photo.jpg", std::string(1000, 'p'));
  fs::create_directories(attachments / "b");
  fs::create_hard_link(attachments / "a/photo.jpg", attachments / "b/copie.jpg");
  fs::create_symlink(attachments / "a/photo.jpg", attachments / "raccourci.jpg");
  write_file(attachments / "c/photo.jpg", std::string(1000, 'p'));  // same bytes, another file
  std::vector<ChatMessage> messages;
  for (int i = 0; i < 1000; ++i) {
    messages.push_back(
        {"Moi", "", {{"photo.jpg", "~/Library/Messages/Attachments/a/photo.jpg"}}, {}});
  }
  messages.push_back({"Moi",
                      "",
                      {{"copie.jpg", "~/Library/Messages/Attachments/b/copie.jpg"},
                       {"raccourci.jpg", "~/Library/Messages/Attachments/raccourci.jpg"},
                       {"photo.jpg", "~/Library/Messages/Attachments/c/photo.jpg"}},
                      {}});
  auto summary = collect_media(messages);
  ASSERT_TRUE(summary.has_value());
  std::vector<std::string> names;
  for (const auto& file : summary->files) names.push_back(file.name);
  EXPECT_THAT(names, ElementsAre("photo (2).jpg", "photo.jpg"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(messages[i].attachments.size(), 1u);
    EXPECT_EQ(messages[i].attachments[0].label, "Médias/photo.jpg");
  }
  EXPECT_EQ(messages[1000].attachments[0].label, "Médias/photo.jpg");
  EXPECT_EQ(messages[1000].attachments[1].label, "Médias/photo.jpg");
  EXPECT_EQ(messages[1000].attachments[2].label, "Médias/photo (2).jpg");

  // Left out after all, the file takes every attachment naming it along.
  auto media = std::move(*summary);
  const MediaFile shared = media.files[1];
  EXPECT_EQ(leave_out(messages, media, {&media.files[1]}), 1002u);
  ASSERT_EQ(media.files.size(), 1u);
  EXPECT_EQ(media.files[0].name, "photo (2).jpg");
  EXPECT_THAT(messages[0].attachments, IsEmpty());
  EXPECT_THAT(messages[1000].attachments,
              ElementsAre(AttachmentRef{"Médias/photo (2).jpg",
                                        "~/Library/Messages/Attachments/c/photo.jpg"}));
  EXPECT_EQ(shared.source, "Attachments/a/photo.jpg");
}

struct RecordingObserver : ExportObserver {
  void on_progress(const ExportProgress& progress) override { seen.push_back(progress); }
  bool cancel_requested() const override { return seen.size() >= cancel_after; }

  std::vector<ExportProgress> seen;
  std::size_t cancel_after = static_cast<std::size_t>(-1);
};

TEST_F(CollectMedia, NamesInReadOrderListsByNameAndCountsMissingFiles) {
  write_file(attachments / "x/IMG_0001.HEIC", "un");
  write_file(attachments / "y/IMG_0001.HEIC", "deux");
  write_file(attachments / "z/Autre.png", "trois");
  const std::string in = "~/Library/Messages/Attachments/";
  std::vector<ChatMessage> messages = {
      {"Moi", "texte seul", {{"média indisponible", std::nullopt}}, {}},
      {"Moi", "", {{"IMG_0001.HEIC", in + "x/IMG_0001.HEIC"}, {"parti.jpg", in + "parti.jpg"}}, {}},
      {"Eux",
       "",
       {{"IMG_0001.HEIC", in + "y/IMG_0001.HEIC"}, {"Autre.png", in + "z/Autre.png"}},
       {}},
  };
  RecordingObserver observer;
  const auto summary = collect_media(messages, &observer);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->missing, 1u);
  EXPECT_THAT(messages[0].attachments, IsEmpty());
  EXPECT_THAT(messages[1].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001.HEIC", in + "x/IMG_0001.HEIC"}));
  EXPECT_THAT(messages[2].attachments,
              ElementsAre(AttachmentRef{"Médias/IMG_0001 (2).HEIC", in + "y/IMG_0001.HEIC"},
                          AttachmentRef{"Médias/Autre.png", in + "z/Autre.png"}));
  std::vector<std::string> names;
  for (const auto& file : summary->files) names.push_back(file.name);
  EXPECT_THAT(names, ElementsAre("Autre.png", "IMG_0001 (2).HEIC", "IMG_0001.HEIC"));
  EXPECT_EQ(summary->files[1].source, "Attachments/y/IMG_0001.HEIC");
  // The missing file is not counted as copied: it leaves the total.
  EXPECT_THAT(observer.seen, ElementsAre(ExportProgress{ExportPhase::copying, 1, 4},
                                         ExportProgress{ExportPhase::copying, 1, 3},
                                         ExportProgress{ExportPhase::copying, 2, 3},
                                         ExportProgress{ExportPhase::copying, 3, 3}));
}

TEST_F(CollectMedia, StopsOnlyWhenCancelled) {
  write_file(attachments / "a.jpg", "a");
  write_file(attachments / "c.jpg", "c");
  std::vector<ChatMessage> messages = {
      {"Moi",
       "",
       {{"a.jpg", "~/Library/Messages/Attachments/a.jpg"},
        {"c.jpg", "~/Library/Messages/Attachments/c.jpg"}},
       {}},
  };
  RecordingObserver observer;
  observer.cancel_after = 1;
  EXPECT_EQ(collect_media(messages, &observer).error(), std::errc::operation_canceled);
  EXPECT_EQ(observer.seen.size(), 1u);
}

}  // namespace
}  // namespace parlivo::exports
