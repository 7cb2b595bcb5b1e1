#include "core/export/file_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace parlivo::exports {
namespace {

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

}  // namespace
}  // namespace parlivo::exports
