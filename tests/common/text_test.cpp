#include "core/common/text.hpp"

#include <gtest/gtest.h>

namespace parlivo::text {
namespace {

TEST(Trim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"  mot\n", "mot"},
      {"\t\v\f\r mot \x0B", "mot"},
      {"\xC2\x85\xC2\xA0mot\xE2\x80\xAF", "mot"},  // U+0085, U+00A0, U+202F
      {"\xE3\x80\x80mot\xE2\x80\xA8", "mot"},      // U+3000, U+2028
      {"mot  à  mot", "mot  à  mot"},              // inner blanks stay
      {"\xE2\x80\x8Bmot", "\xE2\x80\x8Bmot"},      // U+200B is not White_Space
      {" \xEF\xBF\xBC ", "\xEF\xBF\xBC"},          // U+FFFC is not White_Space
      {"\xE1\x9A\x80", ""},                        // U+1680 alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
  }
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("é𝖍\xE2\x80\x94"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

TEST(Utf8, DecodeLossyReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"valid text unchanged", "é𝖍\xE2\x80\x94 \xEF\xBF\xBD", "é𝖍\xE2\x80\x94 \xEF\xBF\xBD"},
      {"empty", "", ""},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Latin-1 byte", "caf\xE9", "caf" + r},
      {"lone continuation bytes, one each", "\x80\xBF", r + r},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"truncated at the end", "a\xE2\x82", "a" + r},
      {"truncated four-byte form", "\xF0\x9F\x98!", r + "!"},
      {"overlong two-byte form", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead byte followed by ASCII",
       "\xC3"
       "A",
       r + "A"},
      {"valid sequence right after a broken one", "\xE2\x82\xE2\x82\xAC", r + "€"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    const std::string decoded = decode_lossy(c.input);
    EXPECT_EQ(decoded, c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(decoded)) << c.name;
  }
}

TEST(StripObjectReplacement, RemovesWithoutReplacement) {
  EXPECT_EQ(strip_object_replacement("un\xEF\xBF\xBC"
                                     "deux"),
            "undeux");
  EXPECT_EQ(strip_object_replacement("\xEF\xBF\xBC\xEF\xBF\xBC"), "");
  EXPECT_EQ(count_scalars("é𝖍a"), 3u);
}

}  // namespace
}  // namespace parlivo::text
