#pragma once

#include <chrono>

namespace zolmar::platform::redis {

// The pause before the next connection attempt: `initial` after the first
// failure, doubled after each further one up to `maximum`; a connection that
// works starts the series again.
class ReconnectBackoff {
 public:
  using Duration = std::chrono::milliseconds;

  ReconnectBackoff(Duration initial, Duration maximum);

  // The pause after one more failure.
  Duration next_failure();
  void succeeded() { failures_ = 0; }
  unsigned failures() const { return failures_; }

 private:
  const Duration initial_;
  const Duration maximum_;
  unsigned failures_ = 0;
};

}  // namespace zolmar::platform::redis
