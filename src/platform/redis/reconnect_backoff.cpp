/*
 * Recomputes each pause from the count of failures.
 */
#include "platform/redis/reconnect_backoff.hpp"

#include <algorithm>

namespace zolmar::platform::redis {

// A zero pause would never grow by doubling.
ReconnectBackoff::ReconnectBackoff(Duration initial, Duration maximum)
    : initial_(std::max(initial, Duration(1))), maximum_(std::max(maximum, initial_)) {}

ReconnectBackoff::Duration ReconnectBackoff::next_failure() {
  Duration pause = initial_;
  // With 100 and 350 ms the pauses run 100, 200, 350, 350.
  for (unsigned i = 0; i < failures_ && pause < maximum_; ++i)
    pause *= 2;
  ++failures_;
  return std::min(pause, maximum_);
}

}  // namespace zolmar::platform::redis
