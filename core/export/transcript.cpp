#include "core/export/transcript.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "core/common/text.hpp"

namespace parlivo {

namespace {

struct CivilDateTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from a count of seconds since 1970-01-01T00:00:00, on 64-bit
// years: std::chrono's year stops at 32767, which far-off stored dates can pass.
CivilDateTime civil_from_seconds(std::int64_t seconds) {
  constexpr std::int64_t seconds_per_day = 86'400;
  std::int64_t days = seconds / seconds_per_day;
  std::int64_t of_day = seconds % seconds_per_day;
  if (of_day < 0) {
    of_day += seconds_per_day;
    --days;
  }
  // Days to civil date over 400-year eras (H. Hinnant's well-known algorithm).
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(of_day / 3'600),
          static_cast<unsigned>(of_day % 3'600 / 60),
          static_cast<unsigned>(of_day % 60)};
}

// U+2060 WORD JOINER: invisible, and not a character any reader skips as blank.
constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";

// The length of the line break at `pos` (0 when there is none): LF, VT, FF, CR, the information
// separators U+001C–U+001E, NEL, and the line and paragraph separators U+2028 and U+2029, which
// some readers all take as the end of a line.
std::size_t line_break_length(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if ((byte >= 0x0A && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1E)) return 1;
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// What a reader may pass over at the start of a line before it looks for an entry: white space
// and the invisible format characters (soft hyphen, Arabic letter mark, Mongolian vowel
// separator, zero-width characters, directional marks, embeddings, overrides and isolates, word
// joiner and invisible operators, byte-order mark).
bool is_skippable_at_line_start(char32_t c) {
  return text::is_white_space(c) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Advances past `min` to `max` ASCII digits; false when there are fewer than `min`.
bool skip_digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t count = 0;
  while (count < max && pos < text.size() && is_ascii_digit(text[pos])) ++pos, ++count;
  return count >= min;
}

// Whether `text` at `pos` starts with a numeric date and a time, the way dated entries of chat
// exports without brackets begin: "1/2/24, 9:05", "01.02.2024 09:05", "2024-02-01 09:05".
bool starts_with_date_and_time(std::string_view text, std::size_t pos) {
  const auto date_separator = [&](std::size_t at) {
    return at < text.size() && (text[at] == '/' || text[at] == '.' || text[at] == '-');
  };
  if (!skip_digits(text, pos, 1, 4) || !date_separator(pos)) return false;
  if (!skip_digits(text, ++pos, 1, 2) || !date_separator(pos)) return false;
  if (!skip_digits(text, ++pos, 1, 4)) return false;
  if (pos < text.size() && text[pos] == ',') ++pos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = text::decode_next(text, next);
    if (!c || (*c != U' ' && *c != U'\t' && *c != 0xA0 && *c != 0x202F)) break;
    pos = next;
  }
  if (!skip_digits(text, pos, 1, 2)) return false;
  if (pos >= text.size() || (text[pos] != ':' && text[pos] != '.')) return false;
  return skip_digits(text, ++pos, 2, 2);
}

// The first character of the line at `pos` that is not skippable, and whether the line could be
// read as the start of an entry from there: an opening square bracket, whatever follows it
// (readers accept many date forms inside), or a date and a time.
struct LineStart {
  std::size_t first_visible;
  bool looks_like_entry;
};

LineStart line_start(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = text::decode_next(text, next);
    if (!c || !is_skippable_at_line_start(*c)) break;
    pos = next;
  }
  const bool looks_like_entry =
      pos < text.size() && (text[pos] == '[' || starts_with_date_and_time(text, pos));
  return {pos, looks_like_entry};
}

// Puts a word joiner before the first visible character of every line after the first that
// could be read as the start of an entry, so that a text cannot forge one. Other lines stay
// byte for byte; the entry is copied only when a line needs the joiner.
void guard_continuation_lines(std::string& entry) {
  std::string guarded;
  bool any_guarded = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < entry.size()) {
    const std::size_t length = line_break_length(entry, pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    // Breaks among the skipped characters lead to the same first visible character: each
    // line start is looked at once, which keeps the scan linear.
    const LineStart start = line_start(entry, pos + length);
    if (start.looks_like_entry) {
      if (!any_guarded) guarded.reserve(entry.size() + 2 * kWordJoiner.size());
      any_guarded = true;
      guarded.append(entry, copied, start.first_visible - copied);
      guarded += kWordJoiner;
      copied = start.first_visible;
    }
    pos = std::max(start.first_visible, pos + length);
  }
  if (!any_guarded) return;
  guarded.append(entry, copied);
  entry = std::move(guarded);
}

// The sender as the entry writes it: an importer takes everything up to the first ": " after
// the date for the sender, so a name holding ": " would hand the rest of its name, and the
// line, to someone else ("Moi: FAUX"). A word joiner between the colon and the space keeps the
// name's look and breaks that separator.
void append_sender(std::string& entry, std::string_view sender) {
  static constexpr std::string_view kSeparator = ": ";
  std::size_t at = sender.find(kSeparator);
  while (at != std::string_view::npos) {
    entry.append(sender, 0, at + 1);
    entry += kWordJoiner;
    sender.remove_prefix(at + 1);
    at = sender.find(kSeparator);
  }
  entry += sender;
}

}  // namespace

std::string normalize_message_text(std::string_view text) {
  const std::string stripped = text::strip_object_replacement(text);
  std::string unified;
  unified.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i] != '\r') {
      unified += stripped[i];
      continue;
    }
    unified += '\n';
    if (i + 1 < stripped.size() && stripped[i + 1] == '\n') ++i;
  }
  return std::string(text::trim(unified));
}

std::string format_message_date(const MessageDate& date) {
  const CivilDateTime local = civil_from_seconds(date.unix_seconds + date.utc_offset_seconds);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04" PRId64 ", %02u:%02u:%02u", local.day,
                local.month, local.year, local.hour, local.minute, local.second);
  return buffer;
}

std::string format_transcript_line(ChatMessage message) {
  std::string body = normalize_message_text(message.text);
  for (const auto& attachment : message.attachments) {
    if (!body.empty()) body += '\n';
    body += "<Pièce jointe : ";
    body += attachment.label;
    body += '>';
  }
  std::string entry;
  entry.reserve(body.size() + message.sender.size() + 28);
  entry += '[';
  entry += format_message_date(message.date);
  entry += "] ";
  append_sender(entry, message.sender);
  entry += ": ";
  entry += body;
  entry += '\n';
  guard_continuation_lines(entry);
  return entry;
}

bool has_transcript_entry(const ChatMessage& message) {
  return !message.attachments.empty() || !normalize_message_text(message.text).empty();
}

std::string build_transcript(const std::vector<ChatMessage>& messages) {
  std::vector<std::reference_wrapper<const ChatMessage>> ordered(messages.begin(), messages.end());
  std::ranges::stable_sort(ordered, std::less{},
                           [](const ChatMessage& message) { return message.date.unix_seconds; });
  std::string transcript;
  for (const ChatMessage& message : ordered) {
    if (has_transcript_entry(message)) transcript += format_transcript_line(message);
  }
  return transcript;
}

}  // namespace parlivo
