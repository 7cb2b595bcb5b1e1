#pragma once

#include <cstdint>
#include <string>

namespace parlivo::commands {

/// Which way an amount shown with fewer digits than it has is rounded.
enum class Rounding { down, up };

/// An amount of bytes as the Mac's Finder shows one to a French reader, in decimal units:
/// "500 octets", "8 Mo", "1,6 Go", "12 Go" (one decimal below 10 units, none from there on),
/// with a no-break space before the unit. Rounding an amount needed up and an amount free down
/// keeps the two apart when one is smaller than the other.
std::string french_byte_amount(std::uint64_t bytes, Rounding rounding);

/// True when French writes `bytes`, shown as french_byte_amount does, with a singular noun and
/// verb: below two of its unit.
bool french_amount_is_singular(std::uint64_t bytes, Rounding rounding);

}  // namespace parlivo::commands
