#include "core/commands/byte_amount.hpp"

#include <gtest/gtest.h>

namespace parlivo::commands {
namespace {

TEST(FrenchByteAmount, WritesDecimalUnitsAsTheFinderDoes) {
  const struct {
    std::uint64_t bytes;
    Rounding rounding;
    const char* text;
    bool singular;
  } cases[] = {
      {0, Rounding::down, "0\u00A0octet", true},
      {1, Rounding::up, "1\u00A0octet", true},
      {999, Rounding::down, "999\u00A0octets", false},
      {1'000, Rounding::down, "1\u00A0ko", true},
      {8'000'000, Rounding::down, "8\u00A0Mo", false},
      {8'388'608, Rounding::down, "8,3\u00A0Mo", false},
      {8'388'608, Rounding::up, "8,4\u00A0Mo", false},
      {1'600'000'000, Rounding::up, "1,6\u00A0Go", true},
      {1'600'000'001, Rounding::up, "1,7\u00A0Go", true},
      {1'999'999'999, Rounding::down, "1,9\u00A0Go", true},
      {2'000'000'000, Rounding::down, "2\u00A0Go", false},
      // From ten units on, whole units only; rounding carries into the next unit.
      {12'345'000, Rounding::down, "12\u00A0Mo", false},
      {412'600'000, Rounding::up, "413\u00A0Mo", false},
      {999'950, Rounding::up, "1\u00A0Mo", true},
      {999'950, Rounding::down, "999\u00A0ko", false},
      {9'990'000'000'000'000, Rounding::down, "9990\u00A0To", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(french_byte_amount(c.bytes, c.rounding), c.text) << c.bytes;
    EXPECT_EQ(french_amount_is_singular(c.bytes, c.rounding), c.singular) << c.bytes;
  }
}

}  // namespace
}  // namespace parlivo::commands
