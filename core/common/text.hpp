#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// UTF-8 helpers shared by the reader, the decoder, the transcript and the file names.
/// Every function taking "valid UTF-8" expects text already checked with is_valid_utf8.
namespace parlivo::text {

/// The Unicode White_Space property.
bool is_white_space(char32_t c);

/// A C0 or C1 control character (U+0000–U+001F, U+007F–U+009F).
bool is_control(char32_t c);

/// Decodes one scalar value at `pos` and advances past it; nothing on a malformed sequence
/// (overlong forms, surrogates and values past U+10FFFF are malformed).
std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& pos);

bool is_valid_utf8(std::string_view bytes);

/// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// Any bytes as valid UTF-8: well-formed sequences kept, each malformed one replaced by one
/// U+FFFD, a malformed sequence being the longest start of a well-formed one (Unicode's
/// "maximal subpart"), or else a single byte. Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

/// `text` with A–Z turned into a–z and every other byte kept: how e-mail addresses and file
/// extensions are compared, where only ASCII case is meaningful.
std::string ascii_lower(std::string_view text);

/// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

/// Removes leading and trailing White_Space characters from valid UTF-8.
std::string_view trim(std::string_view valid_utf8);

/// True when nothing is left after trimming.
bool is_blank(std::string_view valid_utf8);

/// Removes every U+FFFC OBJECT REPLACEMENT CHARACTER.
std::string strip_object_replacement(std::string_view valid_utf8);

/// Number of Unicode scalar values in valid UTF-8.
std::size_t count_scalars(std::string_view valid_utf8);

}  // namespace parlivo::text
