#pragma once

#include <chrono>

namespace zolmar::platform {

// A span of time as signatures take and give it. Seconds in a double
// underneath: whole seconds read from the configuration, milliseconds and
// clock differences all convert to it without a cast, and no value we could
// be given overflows on the way.
using Duration = std::chrono::duration<double>;

}  // namespace zolmar::platform
