#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parlivo::exports {

/// A day of the local calendar.
struct CalendarDay {
  int year = 0;
  int month = 0;  ///< 1–12
  int day = 0;    ///< 1–31, within the month

  friend auto operator<=>(const CalendarDay&, const CalendarDay&) = default;
};

/// The part of a conversation an export or an overview takes.
struct ExportPeriod {
  enum class Kind {
    whole_history,      ///< every message, as an export always took
    days,               ///< the messages of the local days from `from` to `to`, both included
    since_last_export,  ///< the messages added since the last export of the conversation's chats
  };
  Kind kind = Kind::whole_history;
  std::optional<CalendarDay> from{};  ///< days only; none: from the first message
  std::optional<CalendarDay> to{};    ///< days only; none: up to the last message

  /// Whether the period reaches the conversation's last message, so that an export of it may be
  /// remembered as the point the next "since the last export" starts from.
  bool reaches_the_end() const { return kind != Kind::days || !to; }
};

/// "YYYY-MM-DD" exactly (four, two and two digits), a day that exists; nothing otherwise.
std::optional<CalendarDay> parse_calendar_day(std::string_view text);

/// The first instant of `day` in the local zone (TZ when set), in unix seconds: its midnight, or
/// the first time that exists on it where a change of offset skips midnight. `day` may be one
/// past the end of its month (the first of the next month is meant).
std::int64_t local_day_start(CalendarDay day);

/// The first instant of the local day after `day`.
std::int64_t local_day_end(CalendarDay day);

}  // namespace parlivo::exports
