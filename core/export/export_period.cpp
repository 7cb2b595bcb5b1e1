/*
 * Checks the day texts of a period and turns calendar days into unix seconds of the local zone. A
 * day's end is the next day's start, so consecutive days leave no gap.
 */
#include "core/export/export_period.hpp"

#include <ctime>

namespace parlivo::exports {

namespace {

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<CalendarDay> parse_calendar_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [text](std::size_t begin, std::size_t end) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 7);
  const auto day = number(8, 10);
  // The month is checked before days_in_month indexes its table with it: month 00 would read
  // before the first entry. 2023-02-29 stops here, 2024-02-29 passes.
  if (!year || !month || !day || *year < 1 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  return CalendarDay{.year = *year, .month = *month, .day = *day};
}

std::int64_t local_day_start(CalendarDay day) {
  tzset();
  std::tm local{};
  local.tm_year = day.year - 1900;
  local.tm_mon = day.month - 1;
  local.tm_mday = day.day;
  // Told by the zone's rules for that day, not by the offset in force now.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

std::int64_t local_day_end(CalendarDay day) {
  // 31 December becomes day 32, which mktime carries into 1 January; adding 86400 seconds instead
  // would miss midnight on days of 23 or 25 hours.
  ++day.day;
  return local_day_start(day);
}

}  // namespace parlivo::exports
