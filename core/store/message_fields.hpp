#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/conversation.hpp"

/// The rules by which the fields of a message row become a ChatMessage's.
namespace parlivo::store {

inline constexpr std::int64_t kNanosecondsThreshold = 1'000'000'000'000;
inline constexpr std::int64_t kUnixTimeOf2001 = 978'307'200;

/// A raw `message.date`: nanoseconds since 2001-01-01T00:00:00Z when its magnitude exceeds
/// 10^12 (truncated toward zero to whole seconds), else seconds. The offset is the local zone's
/// (TZ when set) at that very instant, so each side of a DST change gets its own.
MessageDate message_date(std::int64_t raw);

/// One attachment from its stored file name (path), transfer name and MIME type, each empty when
/// NULL. The label is the transfer name unless blank, else the last component of the path when
/// it is an ordinary name, else "média (" + MIME type + ")" unless blank, else
/// "média indisponible"; the path is the stored file name as is, absent when empty.
AttachmentRef attachment_ref(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type);

// The text of the message, from `plain` (`m.text`, valid UTF-8) when it is not blank, else from
// the archived body, which is decoded only then.
std::optional<std::string> message_text(std::optional<std::string_view> plain,
                                        std::optional<std::string_view> body);

// Whether message_text gives a text, without making it: only a text with U+FFFC in it is
// cleaned to tell.
bool has_message_text(std::optional<std::string_view> plain, std::optional<std::string_view> body);

// message_date without tzset: the caller has made the current TZ count already.
MessageDate date_in_current_zone(std::int64_t raw);

}  // namespace parlivo::store
