#pragma once

#include <chrono>

namespace zolmar {

// One user's last ending answer: while it is younger than
// ACCESS_RESPONSE_DELAY, new requests of that user are refused. Monotonic
// time, so a step of the wall clock neither locks users out nor lets them
// back early.
struct AccessResponseBlocker {
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds ACCESS_RESPONSE_DELAY{3};

  Time sent_at{};

  std::chrono::steady_clock::duration seconds_passed(Time now) const { return now - sent_at; }
  bool should_block(Time now) const { return seconds_passed(now) < ACCESS_RESPONSE_DELAY; }
};

}  // namespace zolmar
