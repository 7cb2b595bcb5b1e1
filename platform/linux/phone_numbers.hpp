#pragma once

#include <phonenumbers/phonenumberutil.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Phone numbers read with libphonenumber, as the Linux contacts layer compares them.
namespace parlivo::contacts {

namespace pn = i18n::phonenumbers;

const pn::PhoneNumberUtil& phone_util();

/// libphonenumber's own limit on the text it parses, in bytes as it counts them. The library
/// refuses a longer text too, but only after work that grows faster than the text does: a card
/// or a handle of a million digits would hold the listing for minutes.
inline constexpr std::size_t kMaxPhoneNumberTextSize = 250;

bool is_too_long_for_a_phone_number(std::string_view text);

std::optional<pn::PhoneNumber> parse_phone_number(const std::string& text,
                                                  const std::string& region);

/// Same subscriber number; a number that merely ends like another (SHORT_NSN_MATCH) is not it.
bool is_same_number(pn::PhoneNumberUtil::MatchType match);

std::string e164(const pn::PhoneNumber& number);

}  // namespace parlivo::contacts
