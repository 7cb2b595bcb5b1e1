#include "core/commands/byte_amount.hpp"

#include <array>
#include <string_view>

namespace parlivo::commands {

namespace {

constexpr std::string_view no_break_space = "\u00A0";

/// The amount in tenths of its unit, and the unit's name.
struct ShownAmount {
  std::uint64_t tenths;
  std::string_view unit;
};

std::uint64_t divided(std::uint64_t value, std::uint64_t by, Rounding rounding) {
  const std::uint64_t whole = value / by;
  return rounding == Rounding::up && value % by != 0 ? whole + 1 : whole;
}

ShownAmount shown_amount(std::uint64_t bytes, Rounding rounding) {
  constexpr std::array<std::string_view, 5> units = {"octets", "ko", "Mo", "Go", "To"};
  if (bytes < 1000) return {bytes * 10, units[0]};
  std::uint64_t unit_bytes = 1000;
  for (std::size_t unit = 1;; ++unit) {
    // Below ten units, tenths are shown; from ten on, whole units. Rounding may carry the
    // amount into the next unit ("999,9 ko" up is "1 Mo").
    const std::uint64_t tenths = divided(bytes, unit_bytes / 10, rounding);
    const std::uint64_t shown = tenths < 100 ? tenths : divided(bytes, unit_bytes, rounding) * 10;
    if (shown < 10'000 || unit + 1 == units.size()) return {shown, units[unit]};
    unit_bytes *= 1000;
  }
}

}  // namespace

std::string french_byte_amount(std::uint64_t bytes, Rounding rounding) {
  const auto [tenths, unit] = shown_amount(bytes, rounding);
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += ',';
    text += static_cast<char>('0' + tenths % 10);
  }
  text += no_break_space;
  if (unit == "octets" && tenths < 20) {
    text += "octet";
  } else {
    text += unit;
  }
  return text;
}

bool french_amount_is_singular(std::uint64_t bytes, Rounding rounding) {
  return shown_amount(bytes, rounding).tenths < 20;
}

}  // namespace parlivo::commands
