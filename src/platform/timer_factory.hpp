#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/duration.hpp"
#include "platform/named_error.hpp"

namespace zolmar::platform {

// cancel() or reset() on a timer that is no longer active. Callers that only
// want "stop it if it is still pending" ask active() first.
class InactiveTimerError : public std::logic_error, public NamedError {
 public:
  using std::logic_error::logic_error;
};

// The timer has already fired.
class AlreadyCalledError : public NamedErrorOf<"AlreadyCalledError", InactiveTimerError> {
 public:
  AlreadyCalledError() : NamedErrorOf("Timer has already been called") {}
};

// The timer was cancelled before it fired.
class AlreadyCancelledError : public NamedErrorOf<"AlreadyCancelledError", InactiveTimerError> {
 public:
  AlreadyCancelledError() : NamedErrorOf("Timer has already been cancelled") {}
};

// One pending call of a TimerFactory.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;

  // True until the function has been called or the timer was cancelled.
  virtual bool active() const = 0;

  // Stops the timer; the function will not be called. Throws
  // AlreadyCalledError / AlreadyCancelledError when the timer is not active.
  virtual void cancel() = 0;

  // Makes an active timer fire `delay` from now instead of at its old time
  // (negative counts as 0). Throws like cancel() when the timer is not active.
  virtual void reset(Duration delay) = 0;
};

// Schedules one-shot calls. Injected wherever code needs a time limit, so
// tests drive time by hand (ManualTimerFactory) instead of sleeping.
class TimerFactory {
 public:
  virtual ~TimerFactory() = default;

  // Calls `function` once, `delay` from now (negative counts as 0). The
  // returned handle may be dropped; the call still happens.
  virtual std::shared_ptr<TimerHandle> call_later(Duration delay,
                                                  std::function<void()> function) = 0;
};

}  // namespace zolmar::platform
