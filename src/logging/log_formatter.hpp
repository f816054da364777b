#pragma once

#include <chrono>
#include <string>

#include "logging/log_record.hpp"

namespace zolmar {

// Turns a record into the text of one line (without the newline).
//   normal: "2024-05-01 10:00:00,123 - INFO  - message"
//   debug:  "2024-05-01 10:00:00,123 - 2.5.0 - (zolmar.main) - INFO - message"
class LogFormatter {
 public:
  LogFormatter(bool debug, std::string version) : debug_(debug), version_(std::move(version)) {}

  std::string format(const LogRecord& record) const;

 private:
  bool debug_;
  std::string version_;
};

// Local date and time with milliseconds after a comma: "2024-05-01 10:00:00,123".
std::string format_local_time(std::chrono::system_clock::time_point time);

}  // namespace zolmar
