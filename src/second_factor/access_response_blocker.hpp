#pragma once

namespace zolmar {

// One user's last ending answer: while it is younger than
// ACCESS_RESPONSE_DELAY seconds, new requests of that user are refused.
struct AccessResponseBlocker {
  static constexpr double ACCESS_RESPONSE_DELAY = 3.0;

  double sent_at = 0.0;  // wall-clock seconds

  double seconds_passed(double now) const { return now - sent_at; }
  bool should_block(double now) const { return seconds_passed(now) < ACCESS_RESPONSE_DELAY; }
};

}  // namespace zolmar
