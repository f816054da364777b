#pragma once

#include <functional>

#include "platform/timer_factory.hpp"

namespace zolmar::platform {

// Where one timer handle stands (active, called or cancelled) and the
// function it has still to call. Shared by the handles of every
// TimerFactory; not thread-safe: each handle guards it with its own lock.
class TimerHandleState {
 public:
  explicit TimerHandleState(std::function<void()> function);

  bool active() const { return stage_ == Stage::active; }

  // Throws AlreadyCalledError / AlreadyCancelledError unless active.
  void throw_unless_active() const;

  // Ends an active timer without its call (throws like throw_unless_active()
  // otherwise). Gives the function back so that the caller lets it go after
  // releasing its lock: what it captured may lead back to the timer.
  std::function<void()> cancel();

  // Ends an active timer with its call: gives the function to run.
  std::function<void()> take_for_call();

 private:
  enum class Stage { active, called, cancelled };

  Stage stage_ = Stage::active;
  std::function<void()> function_;
};

}  // namespace zolmar::platform
