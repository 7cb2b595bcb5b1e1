#include "core/store/message_fields.hpp"

#include <ctime>

#include "core/common/text.hpp"
#include "core/store/attributed_body.hpp"

namespace parlivo::store {

namespace {

// The last component of a file-system path when it is an ordinary name: empty and "."
// components are skipped, and a path ending in ".." (or made only of a root or ".") has none.
std::optional<std::string_view> ordinary_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") last = component;
    begin = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The label of an attachment: the transfer name, else the file name from the path, else the
// MIME type, else the fixed "unavailable" text.
std::string attachment_label(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type) {
  if (!text::is_blank(transfer_name)) return std::string(transfer_name);
  if (const auto name = filename.empty() ? std::nullopt : ordinary_file_name(filename)) {
    return std::string(*name);
  }
  if (!text::is_blank(mime_type)) return "média (" + std::string(mime_type) + ")";
  return "média indisponible";
}

// `trimmed` (valid UTF-8, already trimmed) with U+FFFC removed and trimmed again; nothing when
// that leaves nothing. Without U+FFFC, the text is kept as it is.
std::optional<std::string> cleaned(std::string_view trimmed) {
  static constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";
  if (trimmed.find(kObjectReplacement) == std::string_view::npos) {
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  const std::string stripped = text::strip_object_replacement(trimmed);
  const std::string_view text = text::trim(stripped);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

// The text of the message, from `plain` (`m.text`, valid UTF-8) when it is not blank, else from
// the archived body, which is decoded only then.
std::optional<std::string> message_text(std::optional<std::string_view> plain,
                                        std::optional<std::string_view> body) {
  if (plain) {
    if (const std::string_view trimmed = text::trim(*plain); !trimmed.empty()) {
      return cleaned(trimmed);
    }
  }
  if (!body) return std::nullopt;
  // The decoder answers a trimmed text.
  const auto decoded = find_attributed_body_text(*body);
  if (!decoded) return std::nullopt;
  return cleaned(*decoded);
}

// Whether message_text gives a text, without making it: only a text with U+FFFC in it is
// cleaned to tell.
bool has_message_text(std::optional<std::string_view> plain, std::optional<std::string_view> body) {
  const auto gives_text = [](std::string_view trimmed) {
    if (trimmed.find("\xEF\xBF\xBC") == std::string_view::npos) return !trimmed.empty();
    return cleaned(trimmed).has_value();
  };
  if (plain) {
    if (const std::string_view trimmed = text::trim(*plain); !trimmed.empty()) {
      return gives_text(trimmed);
    }
  }
  if (!body) return false;
  const auto decoded = find_attributed_body_text(*body);
  return decoded && gives_text(*decoded);
}

// message_date without tzset: the caller has made the current TZ count already.
MessageDate date_in_current_zone(std::int64_t raw) {
  const std::int64_t seconds =
      (raw > kNanosecondsThreshold || raw < -kNanosecondsThreshold) ? raw / 1'000'000'000 : raw;
  const std::int64_t unix_seconds = seconds + kUnixTimeOf2001;
  const auto instant = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Every instant reachable here lies within the years localtime_r handles; should it still
  // refuse one, UTC is the only offset that can be told.
  const std::int32_t offset =
      localtime_r(&instant, &local) ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  return MessageDate{.unix_seconds = unix_seconds, .utc_offset_seconds = offset};
}

MessageDate message_date(std::int64_t raw) {
  // localtime_r does not look at TZ again by itself; tzset makes a changed TZ count.
  tzset();
  return date_in_current_zone(raw);
}

AttachmentRef attachment_ref(std::string_view filename, std::string_view transfer_name,
                             std::string_view mime_type) {
  return AttachmentRef{
      .label = attachment_label(filename, transfer_name, mime_type),
      .path = filename.empty() ? std::nullopt : std::optional<std::string>(filename),
  };
}

}  // namespace parlivo::store
