#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/escaped_error_handler.hpp"
#include "platform/timer_factory.hpp"

namespace zolmar::platform {

// A TimerFactory whose time only moves when a test calls advance(). Timers
// fire inside advance(), on the calling thread, in order of their due time
// (timers due at the same moment in the order they were armed or reset).
//
// A failure escaping a timer's function goes to `on_error` when one is given;
// without one, advance() fires every due timer and then rethrows the first
// such failure, so a test cannot miss it.
class ManualTimerFactory : public TimerFactory {
 public:
  explicit ManualTimerFactory(EscapedErrorHandler on_error = {});
  ~ManualTimerFactory() override;

  std::shared_ptr<TimerHandle> call_later(Duration delay, std::function<void()> function) override;

  // Moves time forward by `step` (negative counts as 0), firing every timer
  // that falls due on the way, including timers armed or reset by the
  // functions fired.
  void advance(Duration step);

  // Time elapsed since the factory was made.
  Duration now() const;

  // Number of timers still active.
  std::size_t pending() const;

  class Timer;
  struct Clock;

 private:
  // Shared with the handles, so a handle that outlives the factory stays safe.
  std::shared_ptr<Clock> clock_;
  std::vector<std::shared_ptr<Timer>> timers_;  // guarded by clock_->mutex
  EscapedErrorHandler on_error_;
};

}  // namespace zolmar::platform
