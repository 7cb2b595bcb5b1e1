#include "core/store/attributed_body.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tools/fixtures/attributed_body_encoder.hpp"

namespace parlivo::store {
namespace {

using namespace std::string_literals;

// A blob with the class-name marker, then `tail`. The "+" before the marker must be ignored.
std::string after_marker(const std::string& tail) {
  return "+\x03xyz\x84NSString\x01\x95\x84\x01"s + tail;
}

std::string short_string(const std::string& text) {
  return "+"s + static_cast<char>(text.size()) + text;
}

std::string long_prefix(std::uint32_t length) {
  std::string prefix = "+\x82"s;
  for (int i = 0; i < 4; ++i) prefix += static_cast<char>((length >> (8 * i)) & 0xFF);
  return prefix;
}

TEST(DecodeAttributedBody, PicksTheLongestAcceptableString) {
  const std::string letters300(300, 'a');
  const struct {
    const char* name;
    std::string blob;
    std::optional<std::string> expected;
  } cases[] = {
      {"empty blob", "", std::nullopt},
      {"shorter than the marker", "NSStrin", std::nullopt},
      {"no marker", "+\x05salut+\x03oui", std::nullopt},
      {"marker at the very end", "NSString", std::nullopt},
      {"short length", after_marker("+\x05salut\x86"), "salut"},
      {"16-bit length", after_marker("+\x81\x2C\x01"s + letters300), letters300},
      {"length one past the end", after_marker("+\x06salut"), std::nullopt},
      {"truncated 16-bit prefix", after_marker("+\x81\x05"), std::nullopt},
      {"truncated 32-bit prefix", after_marker("+\x82\x05\x00\x00"s), std::nullopt},
      {"unknown length tags", after_marker("+\x80salut+\x83salut+\x00"s), std::nullopt},
      {"blank candidate", after_marker("+\x04 \n\r "), std::nullopt},
      {"tab inside is kept",
       after_marker("+\x05"
                    "a\tb\tc"),
       "a\tb\tc"},
      {"bell inside rejects",
       after_marker("+\x03"
                    "a\x07"
                    "b"),
       std::nullopt},
      {"NEL in front is trimmed",
       after_marker("+\x05\xC2\x85"
                    "abc"),
       "abc"},
      {"NEL inside rejects",
       after_marker("+\x05"
                    "a\xC2\x85"
                    "bc"),
       std::nullopt},
      {"vertical tab trimmed at the end",
       after_marker("+\x04"
                    "abc\x0B"),
       "abc"},
      {"vertical tab inside rejects",
       after_marker("+\x03"
                    "a\x0B"
                    "b"),
       std::nullopt},
      {"unit separator rejects",
       after_marker("+\x03"
                    "a\x1F"
                    "b"),
       std::nullopt},
      {"C1 control rejects",
       after_marker("+\x04"
                    "a\xC2\x9B"
                    "b"),
       std::nullopt},
      {"invalid UTF-8 rejects",
       after_marker("+\x03"
                    "a\xC3"
                    "b"),
       std::nullopt},
      {"surrounding blanks trimmed", after_marker("+\x07  mot \n "), "mot"},
      {"longer wins when first", after_marker(short_string("abcde") + short_string("xy")), "abcde"},
      {"longer wins when last", after_marker(short_string("xy") + short_string("abcde")), "abcde"},
      {"tie goes to the last", after_marker(short_string("abc") + short_string("def")), "def"},
      {"characters, not bytes", after_marker(short_string("ab") + short_string("é")), "ab"},
      {"four-byte letters count once",
       after_marker(short_string("\xF0\x9D\x96\x8D\xF0\x9D\x96\x8A") + short_string("abc")), "abc"},
      {"a rejected longer candidate does not hide a shorter one",
       after_marker(short_string("ok") + "+\x0A"
                                         "abc\x01"
                                         "defgh"),
       "ok"},
      {"later markers neither restart nor stop the scan",
       after_marker(short_string("un") + "NSString" + short_string("deux")), "deux"},
      // Long runs of printable ASCII and spaces, which are taken eight bytes at a time.
      {"long run, then letters past ASCII", after_marker(short_string("Rendez-vous à la gare")),
       "Rendez-vous à la gare"},
      {"control after a long run rejects",
       after_marker(short_string("abcdefghij\x01"
                                 "kl")),
       std::nullopt},
      {"delete after a long run rejects",
       after_marker(short_string("abcdefgh\x7F"
                                 "ij")),
       std::nullopt},
      {"trailing spaces of a long run do not count",
       after_marker(short_string("abcdefghij" + std::string(9, ' ')) + short_string("klmnopqrst")),
       "klmnopqrst"},
      {"spaces inside a long run count",
       after_marker(short_string("abcd        efgh") + short_string("klmnopqrstuv")),
       "abcd        efgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_attributed_body(c.blob), c.expected) << c.name;
  }
}

TEST(DecodeAttributedBody, PlusInsideTheTextStartsACandidateThatWinsOnlyWhenLongEnough) {
  // The " " after the inner "+" declares 32 bytes: "c" × 31 and the "Z" after the real string.
  const std::string real = "ab+ " + std::string(31, 'c');
  EXPECT_EQ(decode_attributed_body(after_marker(short_string(real) + "Z")), real);

  // Here the inner candidate runs over 32 letters after a 3-byte real string, and wins.
  const std::string letters(32, 'd');
  EXPECT_EQ(decode_attributed_body(after_marker(short_string("a+ ") + letters)), letters);
}

TEST(DecodeAttributedBody, ThirtyTwoBitLengthsAboveTheLimitAreRejected) {
  const std::uint32_t limit = 10'000'000;
  std::string accepted = after_marker(long_prefix(limit) + std::string(limit, 'z'));
  EXPECT_EQ(decode_attributed_body(accepted)->size(), limit);

  // Long enough for the declared length, yet the length itself is refused.
  std::string refused = after_marker(long_prefix(limit + 1) + std::string(limit + 1, 'z'));
  EXPECT_EQ(decode_attributed_body(refused), std::nullopt);
}

TEST(ReadCountedString, ReadsAtTheGivenPosition) {
  const std::string blob =
      "\x03"
      "abc\x81\x02\x00"
      "de"s;
  EXPECT_EQ(read_counted_string(blob, 0), "abc");
  EXPECT_EQ(read_counted_string(blob, 4), "de");
  EXPECT_EQ(read_counted_string(blob, blob.size()), std::nullopt);
  EXPECT_EQ(read_counted_string(blob, blob.size() + 5), std::nullopt);
}

TEST(DecodeAttributedBody, ReadsBackWhatTheFixtureEncoderArchives) {
  const std::string cases[] = {
      "Salut !",
      "Deux lignes\nla seconde",
      "Émoji 🎉 et accents à l’œil",
      std::string(200, 'm'),    // 16-bit length
      std::string(70000, 'g'),  // 32-bit length
  };
  for (const auto& text : cases) {
    EXPECT_EQ(decode_attributed_body(fixtures::encode_attributed_body(text)), text)
        << text.substr(0, 40);
  }
}

TEST(DecodeAttributedBody, OverlappingHostileLengthsStillGiveTheRightAnswer) {
  // Every long prefix declares a run to the very end of the blob; each run holds the next
  // prefix, whose tag byte cannot follow "+" in UTF-8, so all of them are rejected. Among the
  // trailing "+" bytes, each declares 43 ("+") bytes: 43 "+" characters beat "fin".
  constexpr int kPrefixes = 1000;
  constexpr std::size_t kPrefixSize = 6;
  const std::string plain = short_string("fin") + std::string(100, '+');
  std::string tail;
  for (int i = 0; i < kPrefixes; ++i) {
    const std::size_t run = (kPrefixes - i) * kPrefixSize - kPrefixSize + plain.size();
    tail += long_prefix(static_cast<std::uint32_t>(run));
  }
  tail += plain;
  EXPECT_EQ(decode_attributed_body(after_marker(tail)), std::string(43, '+'));
}

// Real bodies captured from Messages, read from the shared fixtures when they are present next
// to the clone.
TEST(DecodeAttributedBody, DecodesRealMessagesBodies) {
  const std::filesystem::path folder =
      std::filesystem::path(PARLIVO_SOURCE_DIR) / ".." / "shared" / "fixtures" / "attributed-body";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no shared samples at " << folder;
  const struct {
    const char* file;
    std::optional<std::string> expected;
  } cases[] = {
      {"AttributedBodyTextOnly.bin", "Noter test"},
      {"AttributedBodyTextOnly2.bin", "Test 3"},
      {"Blank.bin", std::nullopt},
      {"ExtraData.bin", std::nullopt},
      {"MultiPart.bin", "\xEF\xBF\xBCtest 1\xEF\xBF\xBCtest 2 \xEF\xBF\xBCtest 3"},
      {"URL.bin", "https://github.com/ReagentX/Logria"},
      {"WeirdText.bin", "𝖍𝖊𝖑𝖑𝖔 𝖜𝖔𝖗𝖑𝖉"},
  };
  for (const auto& c : cases) {
    std::ifstream in(folder / c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    const std::string blob{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(decode_attributed_body(blob), c.expected) << c.file;
    // The fixture encoder writes a plain text body byte for byte as Messages does.
    if (std::string_view(c.file) == "AttributedBodyTextOnly.bin") {
      EXPECT_EQ(fixtures::encode_attributed_body("Noter test"), blob);
    }
  }
}

}  // namespace
}  // namespace parlivo::store
