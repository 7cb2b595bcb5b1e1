// The vCard reader on any file: it reads every card it can make sense of, skips the rest, and
// whatever it keeps is valid UTF-8, e-mail addresses trimmed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/text.hpp"
#include "platform/linux/vcard.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace text = parlivo::text;
using parlivo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& card : parlivo::contacts::parse_vcards(parlivo::fuzz::bytes_of(data, size))) {
    check(text::is_valid_utf8(card.formatted_name) && text::is_valid_utf8(card.given_name) &&
              text::is_valid_utf8(card.family_name),
          "a name is not UTF-8");
    for (const std::string& phone : card.phone_numbers) {
      check(text::is_valid_utf8(phone), "a phone number is not UTF-8");
    }
    for (const std::string& address : card.email_addresses) {
      check(text::is_valid_utf8(address), "an e-mail address is not UTF-8");
      check(text::trim(address) == address, "an e-mail address is not trimmed");
    }
  }
  return 0;
}
