#pragma once

#include <chrono>
#include <string>

namespace zolmar::platform::redis {

// `text` with its first letter in lower case: a reason made to follow the
// store's name in a log line.
std::string lower_first(std::string text);

// The reason of the failed connection attempt being handled (call it in a
// catch block), short and without the address (the log line names the
// store already).
std::string describe_current_failure(std::chrono::milliseconds connect_timeout);

}  // namespace zolmar::platform::redis
