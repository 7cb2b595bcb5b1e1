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
  entry += message.sender;
  entry += ": ";
  entry += body;
  entry += '\n';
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
