/*
 * Records how a timer ended and hands its function out; cancel checks the stage first, whereas
 * take_for_call leaves that to its caller.
 */
#include "platform/timer_handle_state.hpp"

#include <utility>

namespace zolmar::platform {

TimerHandleState::TimerHandleState(std::function<void()> function)
    : function_(std::move(function)) {}

void TimerHandleState::throw_unless_active() const {
  if (stage_ == Stage::called)
    throw AlreadyCalledError();
  if (stage_ == Stage::cancelled)
    throw AlreadyCancelledError();
}

std::function<void()> TimerHandleState::cancel() {
  throw_unless_active();
  stage_ = Stage::cancelled;
  // exchange leaves function_ empty for certain, which moving from a std::function does not
  // promise.
  return std::exchange(function_, {});
}

std::function<void()> TimerHandleState::take_for_call() {
  stage_ = Stage::called;
  return std::exchange(function_, {});
}

}  // namespace zolmar::platform
