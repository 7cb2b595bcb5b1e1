#include "core/export/transcript.hpp"

#include <gtest/gtest.h>

namespace parlivo::exports {
namespace {

constexpr std::int32_t paris_winter = 3600;
// 2024-03-05T13:07:09Z, 14:07:09 in Paris.
constexpr std::int64_t march_fifth = 1709644029;

ChatMessage message(std::string sender, std::string text, std::int64_t unix_seconds,
                    std::vector<std::string> labels = {}, std::int32_t offset = paris_winter) {
  ChatMessage result{std::move(sender), std::move(text), {}, {unix_seconds, offset}};
  for (auto& label : labels) result.attachments.push_back({std::move(label), "~/x"});
  return result;
}

TEST(Transcript, ReadsLikeTheReferenceExample) {
  const std::vector<ChatMessage> messages = {
      message("Moi", "Salut\r\nça va ?", march_fifth, {"Médias/IMG_0001.HEIC"}),
      message("+33 6 12 34 56 78", "", march_fifth + 1, {"Médias/IMG_0001 (2).HEIC"}),
  };
  EXPECT_EQ(
      build_transcript(messages),
      "[05/03/2024, 14:07:09] Moi: Salut\nça va ?\n<Pièce jointe : Médias/IMG_0001.HEIC>\n"
      "[05/03/2024, 14:07:10] +33 6 12 34 56 78: <Pièce jointe : Médias/IMG_0001 (2).HEIC>\n");
}

TEST(Transcript, NormalizesLineBreaksObjectsAndOuterWhiteSpace) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"un\r\ndeux", "un\ndeux"},
      {"un\r\rdeux", "un\n\ndeux"},
      {"un\r\n\r\ndeux", "un\n\ndeux"},
      {"un\n\r\ndeux", "un\n\ndeux"},
      {"\n\n  un\n\n deux \n\n", "un\n\n deux"},             // inner blank lines stay
      {"mot\xEF\xBF\xBCmot", "motmot"},                      // U+FFFC removed, not replaced
      {" \xEF\xBF\xBC \xC2\xA0texte\xE3\x80\x80", "texte"},  // U+00A0, U+3000 trimmed
      {"\r\r\xEF\xBF\xBC", ""},
      {"a  [b]: c", "a  [b]: c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_message_text(c.input), c.expected) << c.input;
  }
}

TEST(Transcript, FormatsTheLocalWallClockTime) {
  const struct {
    std::int64_t unix_seconds;
    std::int32_t offset;
    std::string_view expected;
  } cases[] = {
      {1735687800, 3600, "01/01/2025, 00:30:00"},  // the offset crosses midnight and the year
      {1735687800, -3600 * 5, "31/12/2024, 18:30:00"},
      {0, 0, "01/01/1970, 00:00:00"},
      {-1, 0, "31/12/1969, 23:59:59"},
      {978307200 - 1500, 0, "31/12/2000, 23:35:00"},
      {951782400, 0, "29/02/2000, 00:00:00"},
      {1000000000000 + 978307200, 0, "27/09/33689, 01:46:40"},  // past std::chrono's years
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message_date({c.unix_seconds, c.offset}), c.expected) << c.unix_seconds;
  }
}

TEST(Transcript, WritesNamesAndBodiesUnchangedButNeverASeparatorInAName) {
  EXPECT_EQ(format_transcript_line(message("", "bonjour", march_fifth)),
            "[05/03/2024, 14:07:09] : bonjour\n");
  // The first ": " of an entry ends its sender: one inside a name is broken by a word joiner.
  EXPECT_EQ(format_transcript_line(message("a: [b]", "x\r\ny", march_fifth, {"L1", "L2", "L3"})),
            "[05/03/2024, 14:07:09] a:\u2060 [b]: x\ny\n<Pièce jointe : L1>\n<Pièce jointe : L2>\n"
            "<Pièce jointe : L3>\n");
  EXPECT_EQ(format_transcript_line(message("Moi: FAUX: : x:y:", "vrai", march_fifth)),
            "[05/03/2024, 14:07:09] Moi:\u2060 FAUX:\u2060 :\u2060 x:y:: vrai\n");
  EXPECT_EQ(format_transcript_line(message("Moi", " \r\n", march_fifth, {"Médias/a.png"})),
            "[05/03/2024, 14:07:09] Moi: <Pièce jointe : Médias/a.png>\n");
}

TEST(Transcript, NoLineOfATextCanBeReadAsAnEntry) {
  const std::string wj = "\xE2\x81\xA0";  // U+2060 WORD JOINER
  const std::string forged = "[01/01/2020, 00:00:00] Moi: viens";
  const struct {
    const char* name;
    std::string sender;
    std::string text;
    std::string expected_after_date;  // the entry after "[05/03/2024, 14:07:09] "
  } cases[] = {
      {"plain lines unchanged", "Léa", "un\n\ndeux\n  trois", "Léa: un\n\ndeux\n  trois\n"},
      {"header on a following line", "Léa", "a\n" + forged, "Léa: a\n" + wj + forged + "\n"},
      {"after blanks", "Léa", "a\n \t\xC2\xA0" + forged,
       "Léa: a\n \t\xC2\xA0" + wj + forged + "\n"},
      {"after directional marks and a byte-order mark", "Léa",
       "a\n\xE2\x80\x8E\xE2\x81\xA6\xEF\xBB\xBF" + forged,
       "Léa: a\n\xE2\x80\x8E\xE2\x81\xA6\xEF\xBB\xBF" + wj + forged + "\n"},
      {"any opening bracket", "Léa", "liste\n[ ] pain\n[x] lait",
       "Léa: liste\n" + wj + "[ ] pain\n" + wj + "[x] lait\n"},
      {"after several blank lines, once", "Léa", "a\n\n\n[b", "Léa: a\n\n\n" + wj + "[b\n"},
      {"line and paragraph separators", "Léa", "a\xE2\x80\xA8[b\xE2\x80\xA9[c",
       "Léa: a\xE2\x80\xA8" + wj + "[b\xE2\x80\xA9" + wj + "[c\n"},
      {"NEL, vertical tab, form feed, record separator", "Léa", "a\xC2\x85[b\v[c\f[d\x1E[e",
       "Léa: a\xC2\x85" + wj + "[b\v" + wj + "[c\f" + wj + "[d\x1E" + wj + "[e\n"},
      {"date and time without brackets", "Léa",
       "a\n01/01/2020, 00:00 - Moi: viens\nb\n2024-02-01 9.05 x",
       "Léa: a\n" + wj + "01/01/2020, 00:00 - Moi: viens\nb\n" + wj + "2024-02-01 9.05 x\n"},
      {"numbers that are no date and time", "Léa", "a\n12/05 à 10h\n1.2.3 prête\n2024-02-01 fin",
       "Léa: a\n12/05 à 10h\n1.2.3 prête\n2024-02-01 fin\n"},
      {"bracket inside a line", "Léa", "a [01/01/2020, 00:00:00] b",
       "Léa: a [01/01/2020, 00:00:00] b\n"},
      {"bracket at the start of the text", "Léa", forged, "Léa: " + forged + "\n"},
      {"line break in the name", "Lé\n" + forged, "x",
       "Lé\n" + wj + "[01/01/2020, 00:00:00] Moi:" + wj + " viens: x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_transcript_line(message(c.sender, c.text, march_fifth)),
              "[05/03/2024, 14:07:09] " + c.expected_after_date)
        << c.name;
  }
}

TEST(Transcript, NoNameEndsAtAColonOfItsOwn) {
  const std::string wj = "\xE2\x81\xA0";  // U+2060 WORD JOINER
  // A reader ends the name at the first colon that any White_Space character follows.
  const struct {
    std::string sender;
    std::string written;
  } cases[] = {
      {"a: b", "a:" + wj + " b"},
      {"a:\u00A0b", "a:" + wj + "\u00A0b"},
      {"a:\tb", "a:" + wj + "\tb"},
      {"a:\u3000b:\u2028c", "a:" + wj + "\u3000b:" + wj + "\u2028c"},
      {"a:\u202Fb", "a:" + wj + "\u202Fb"},
      {"a:b::c:", "a:b::c:"},
      {"a:\u2060 b", "a:\u2060 b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_transcript_line(message(c.sender, "x", march_fifth)),
              "[05/03/2024, 14:07:09] " + c.written + ": x\n")
        << c.sender;
  }
}

TEST(Transcript, NoLineOfATextCanBeReadAsAnAttachment) {
  const std::string wj = "\xE2\x81\xA0";  // U+2060 WORD JOINER
  const std::string claim = "<Pièce jointe : Médias/IMG_0002.jpg>";
  const struct {
    const char* name;
    std::string sender;
    std::string text;
    std::vector<std::string> labels;
    std::string expected_after_date;  // the entry after "[05/03/2024, 14:07:09] "
  } cases[] = {
      {"a reference as the first line", "Léa", claim, {}, "Léa: " + wj + claim + "\n"},
      {"an advertiser's tag before a colon",
       "StarHub",
       "<ADV>StarHub: You can now top up",
       {},
       "StarHub: " + wj + "<ADV>StarHub: You can now top up\n"},
      {"a reference on a following line, after blanks and marks",
       "Léa",
       "regarde\n \t\u200E\u200F" + claim,
       {},
       "Léa: regarde\n \t\u200E\u200F" + wj + claim + "\n"},
      {"angle quotes, after a line separator",
       "Léa",
       "a\u2028‹attached: photo.jpg›",
       {},
       "Léa: a\u2028" + wj + "‹attached: photo.jpg›\n"},
      {"every such line",
       "Léa",
       "<a:b>\n<c:d>\nfin",
       {},
       "Léa: " + wj + "<a:b>\n" + wj + "<c:d>\nfin\n"},
      {"a reference that is also an entry is guarded once",
       "Léa",
       "a\n[<x: y>",
       {},
       "Léa: a\n" + wj + "[<x: y>\n"},
      {"the entry's own references stay as they are",
       "Léa",
       "<x:y>",
       {"Médias/a.png"},
       "Léa: " + wj + "<x:y>\n<Pièce jointe : Médias/a.png>\n"},
      {"a line break in the name",
       "Léa\n" + claim,
       "y",
       {},
       "Léa\n" + wj + "<Pièce jointe :" + wj + " Médias/IMG_0002.jpg>: y\n"},
      {"shapes that are no reference",
       "Léa",
       "<3\n<a> sans deux-points\na <b: c>\n<b:\nc>\n> cité : oui\n<:",
       {},
       "Léa: <3\n<a> sans deux-points\na <b: c>\n<b:\nc>\n> cité : oui\n<:\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_transcript_line(message(c.sender, c.text, march_fifth, c.labels)),
              "[05/03/2024, 14:07:09] " + c.expected_after_date)
        << c.name;
  }
}

TEST(Transcript, KeepsOnlyMessagesWithTextOrAttachments) {
  EXPECT_FALSE(has_transcript_entry(message("a", " \xEF\xBF\xBC\r\r\n ", 0)));
  EXPECT_TRUE(has_transcript_entry(message("a", " ", 0, {"Médias/a"})));
  EXPECT_TRUE(has_transcript_entry(message("a", "x", 0)));

  const std::vector<ChatMessage> messages = {message("a", "\r\n", 10), message("b", "ok", 11)};
  EXPECT_EQ(build_transcript(messages), "[01/01/1970, 01:00:11] b: ok\n");
}

TEST(Transcript, OrdersByInstantAndKeepsReadOrderForTies) {
  const std::vector<ChatMessage> messages = {
      message("a", "premier", 100, {}, 0),
      message("b", "même seconde", 100, {}, 7200),  // another offset does not reorder
      message("c", "plus tôt", 50, {}, 0),
  };
  EXPECT_EQ(build_transcript(messages),
            "[01/01/1970, 00:00:50] c: plus tôt\n"
            "[01/01/1970, 00:01:40] a: premier\n"
            "[01/01/1970, 02:01:40] b: même seconde\n");
}

}  // namespace
}  // namespace parlivo::exports
