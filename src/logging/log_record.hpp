#pragma once

#include <chrono>
#include <string_view>

#include "logging/logger.hpp"

namespace zolmar {

// One line on its way to the outputs. Views stay valid for the call that
// hands the record to the outputs.
struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view channel;
  std::string_view message;
};

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(LogLevel level);

}  // namespace zolmar
