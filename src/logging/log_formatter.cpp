/*
 * Turns a record's time, level and message into one line of text, with version and channel added
 * in debug mode.
 */
#include "logging/log_formatter.hpp"

#include <time.h>

#include <cstdio>

namespace zolmar {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

std::string format_local_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // Rounds down rather than toward zero, which keeps the milliseconds within 0 to 999 before 1970
  // too: -0.25 s becomes second -1 and 750 ms.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  const time_t as_time_t = static_cast<time_t>(seconds.count());
  struct tm local {};
  // The reentrant form fills the caller's struct, so threads that format at once share no result
  // buffer.
  localtime_r(&as_time_t, &local);
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%03d",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, static_cast<int>(millis));
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string LogFormatter::format(const LogRecord& record) const {
  const std::string_view level = level_name(record.level);
  std::string line = format_local_time(record.time);
  line.reserve(line.size() + version_.size() + record.channel.size() + record.message.size() + 24);
  line += " - ";
  if (debug_) {
    line += version_;
    line += " - (";
    line += record.channel;
    line += ") - ";
    line += level;
  } else {
    line += level;
    // Pads to five columns, so "INFO" gets one space. The test is also needed for "WARNING": 5 - 7
    // would wrap to a huge unsigned count.
    if (level.size() < 5)
      line.append(5 - level.size(), ' ');
  }
  line += " - ";
  line += record.message;
  return line;
}

}  // namespace zolmar
