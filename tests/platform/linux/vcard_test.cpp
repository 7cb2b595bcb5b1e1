#include "platform/linux/vcard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlivo::contacts {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct VcardCase {
  const char* what;
  std::string file;
  VcardContact expected;
};

TEST(ParseVcards, ReadsNamesPhonesAndAddressesOfEachVersion) {
  const VcardCase cases[] = {
      {"4.0 with a tel: URI and a group prefix",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Léa Martin\r\nN:Martin;Léa;;;\r\n"
       "TEL;VALUE=uri;TYPE=cell:tel:+33-6-12-34-56-78\r\nitem1.EMAIL;TYPE=work:lea@example.com\r\n"
       "END:VCARD\r\n",
       {"Léa Martin", "Léa", "Martin", {"tel:+33-6-12-34-56-78"}, {"lea@example.com"}}},
      {"3.0 with LF line ends and lower-case names",
       "begin:vcard\nversion:3.0\nn:Dupont;Paul\nfn:Paul Dupont\ntel;type=HOME,VOICE:06 12 34 56 "
       "78\n"
       "email;type=INTERNET: paul@example.com \nend:vcard\n",
       {"Paul Dupont", "Paul", "Dupont", {"06 12 34 56 78"}, {"paul@example.com"}}},
      {"2.1 quoted-printable name with a soft line break",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Fran=C3=A7ois=\r\n"
       "e;C=C3=A9line\r\nTEL;CELL:+33612345678\r\nEND:VCARD\r\n",
       {"", "Céline", "Françoise", {"+33612345678"}, {}}},
      {"2.1 bare QUOTED-PRINTABLE parameter and Latin-1 text",
       "BEGIN:VCARD\nVERSION:2.1\nN;QUOTED-PRINTABLE;CHARSET=ISO-8859-1:M=FCller;J=FCrgen\n"
       "FN;CHARSET=ISO-8859-1:J\xFCrgen\nEND:VCARD\n",
       {"Jürgen", "Jürgen", "Müller", {}, {}}},
      {"folded lines, with a space or a tab",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anne-Marie de la \r\n Fontaine\r\nN:de la "
       "Fontaine;Anne\r\n"
       "\t-Marie\r\nEMAIL:anne@exa\r\n mple.org\r\nEND:VCARD\r\n",
       {"Anne-Marie de la Fontaine", "Anne-Marie", "de la Fontaine", {}, {"anne@example.org"}}},
      {"escapes and list values",
       "BEGIN:VCARD\nVERSION:4.0\nFN:O'Brien\\, Anne\\nSecond\nN:O\\;Brien;Anne,Marie;;;\n"
       "END:VCARD\n",
       {"O'Brien, Anne\nSecond", "Anne Marie", "O;Brien", {}, {}}},
      {"quoted parameter holding a colon and a semicolon",
       "BEGIN:VCARD\nVERSION:4.0\nFN;ALTID=\"x:y;z\":Zoé\nEND:VCARD\n",
       {"Zoé", "", "", {}, {}}},
      {"malformed UTF-8 repaired",
       "BEGIN:VCARD\nVERSION:4.0\nN:B\xC3;Ana\nEND:VCARD\n",
       {"", "Ana", "B\uFFFD", {}, {}}},
  };
  for (const auto& [what, file, expected] : cases) {
    EXPECT_THAT(parse_vcards(file), ElementsAre(expected)) << what;
  }
}

TEST(ParseVcards, KeepsCardsInFileOrderAndIgnoresWhatIsNotACard) {
  const std::string file =
      "garbage before\nBEGIN:VCARD\nVERSION:3.0\nN:Un;A\nTEL:1\nTEL:2\n"
      "AGENT:BEGIN:VCARD\nBEGIN:VCARD\nN:Agent;Secret\nTEL:99\nEND:VCARD\n"
      "line without a colon\nEND:VCARD\n\n"
      "BEGIN:VCARD\nVERSION:3.0\nN:Deux;B\nN:Ignored;Second\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nN:Trois;C\nTEL:3\n";
  const auto cards = parse_vcards(file);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].family_name, "Un");
  EXPECT_THAT(cards[0].phone_numbers, ElementsAre("1", "2"));
  EXPECT_EQ(cards[1].family_name, "Deux");
  EXPECT_EQ(cards[1].given_name, "B");
  // A file cut off before its last END line still gives its last card.
  EXPECT_EQ(cards[2].family_name, "Trois");
  EXPECT_THAT(cards[2].phone_numbers, ElementsAre("3"));
}

TEST(ParseVcards, AnEmptyFileHasNoCards) {
  EXPECT_THAT(parse_vcards(""), IsEmpty());
}

}  // namespace
}  // namespace parlivo::contacts
