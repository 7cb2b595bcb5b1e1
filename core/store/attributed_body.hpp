#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Recovers the plain text of a message body archived as an attributed string (`attributedBody`),
/// without parsing the archive: after the class name "NSString", every "+" may introduce a
/// length-prefixed UTF-8 string, and the longest acceptable one is the text.
namespace parlivo::store {

/// The acceptable string whose length prefix starts at `position`, trimmed, as a view into
/// `bytes`. Nothing when the prefix is unknown or truncated, the declared length runs past the
/// end (or exceeds 10,000,000 for a 32-bit length), the bytes are not UTF-8, nothing is left
/// after trimming, or a control character other than TAB, LF and CR remains.
std::optional<std::string_view> read_counted_string(std::string_view bytes, std::size_t position);

/// The longest acceptable string (in Unicode scalar values; the last one on a tie) introduced by
/// a "+" after the first "NSString" of the blob; nothing when there is none. Linear in the blob's
/// size, whatever "+" bytes and declared lengths it holds.
std::optional<std::string> decode_attributed_body(std::string_view bytes);

/// decode_attributed_body's text as a view into `bytes`, for callers that copy it anyway.
std::optional<std::string_view> find_attributed_body_text(std::string_view bytes);

}  // namespace parlivo::store
