#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlivo::contacts {

/// What the address book uses of one vCard. All texts are valid UTF-8.
struct VcardContact {
  std::string formatted_name;                ///< FN
  std::string given_name;                    ///< second component of N
  std::string family_name;                   ///< first component of N
  std::vector<std::string> phone_numbers;    ///< TEL values, as written
  std::vector<std::string> email_addresses;  ///< EMAIL values, trimmed

  friend bool operator==(const VcardContact&, const VcardContact&) = default;
};

/// Reads every card of a vCard file (versions 2.1, 3.0 and 4.0), in file order. Folded lines,
/// backslash escapes, quoted-printable values and Latin-1 charsets are understood; lines that
/// make no sense are skipped, as address-book applications do with what they cannot read.
std::vector<VcardContact> parse_vcards(std::string_view file_text);

}  // namespace parlivo::contacts
