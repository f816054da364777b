#pragma once

#include <chrono>
#include <string>

namespace zolmar::platform {

// A time limit as log lines and error texts give it: "1 second", "2 seconds",
// "0.25 seconds" (milliseconds kept, trailing zeros dropped).
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace zolmar::platform
