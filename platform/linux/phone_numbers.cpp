/*
 * Reads phone number text with libphonenumber and picks, from the locale environment, the region
 * for numbers written without a country code. Without a usable locale that region is "ZZ", under
 * which only numbers in international form parse.
 */
#include "platform/linux/phone_numbers.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/linux/contacts_linux.hpp"

namespace parlivo::contacts {

using pn::PhoneNumberUtil;

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const PhoneNumberUtil& phone_util() {
  return *PhoneNumberUtil::GetInstance();
}

bool is_too_long_for_a_phone_number(std::string_view text) {
  return text.size() > kMaxPhoneNumberTextSize;
}

std::optional<pn::PhoneNumber> parse_phone_number(const std::string& text,
                                                  const std::string& region) {
  // Checked before the parser runs; a text of exactly kMaxPhoneNumberTextSize bytes still goes
  // through.
  if (is_too_long_for_a_phone_number(text)) return std::nullopt;
  pn::PhoneNumber number;
  if (phone_util().Parse(text, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) {
    return std::nullopt;
  }
  return number;
}

bool is_same_number(PhoneNumberUtil::MatchType match) {
  // SHORT_NSN_MATCH, where one number may be just the tail of the other, does not count.
  return match == PhoneNumberUtil::EXACT_MATCH || match == PhoneNumberUtil::NSN_MATCH;
}

std::string e164(const pn::PhoneNumber& number) {
  std::string formatted;
  phone_util().Format(number, PhoneNumberUtil::E164, &formatted);
  return formatted;
}

std::string region_of_locale(std::string_view locale) {
  // Drops encoding and modifier: "de_DE.UTF-8" becomes "de_DE" and gives "DE", while "C.UTF-8"
  // becomes "C" and gives "ZZ".
  locale = locale.substr(0, locale.find_first_of(".@"));
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos) return "ZZ";
  const std::string_view territory = locale.substr(underscore + 1);
  if (territory.size() != 2 || !std::ranges::all_of(territory, is_ascii_letter)) return "ZZ";
  std::string region(territory);
  std::ranges::transform(region, region.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return region;
}

std::string user_phone_region() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first variable that is not empty decides, even if it yields "ZZ": LC_ALL=C hides
    // LANG=de_DE.
    if (const char* value = std::getenv(variable); value && *value) return region_of_locale(value);
  }
  return "ZZ";
}

}  // namespace parlivo::contacts
