#pragma once

#include <chrono>
#include <string>

namespace zolmar::platform::text {

// "2026-12-18T09:14:03.512Z": RFC 3339 in UTC with milliseconds.
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time);

}  // namespace zolmar::platform::text
