/*
 * Splits a time point into a calendar day and a time of day, then prints both with fixed widths.
 */
#include "platform/text/utc_time.hpp"

#include <cstdio>

namespace zolmar::platform::text {

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: one millisecond before the epoch falls on
  // 1969-12-31 at 23:59:59.999, where truncation would leave a negative clock.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  char buffer[40];
  const int n = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace zolmar::platform::text
