/*
 * Runs timers on a clock that moves only in advance(). The factory and its timers share one Clock,
 * whose mutex guards the time, the sequence counter and the timers' state. call_later() stamps a
 * timer with a due time and a sequence number; advance() repeatedly picks the earliest due timer,
 * moves the clock to it and calls its function.
 */
#include "platform/manual_timer_factory.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/timer_handle_state.hpp"

namespace zolmar::platform {

struct ManualTimerFactory::Clock {
  std::mutex mutex;
  Duration now{0};
  std::uint64_t next_sequence = 0;
};

class ManualTimerFactory::Timer final : public TimerHandle {
 public:
  Timer(std::shared_ptr<Clock> clock, std::function<void()> function)
      : clock_(std::move(clock)), state_(std::move(function)) {}

  bool active() const override {
    std::lock_guard lock(clock_->mutex);
    return state_.active();
  }

  void cancel() override {
    // Declared before the lock so that it is destroyed after the unlock: destroying the function's
    // captures may call back into a timer, which would deadlock on this mutex.
    std::function<void()> dropped;
    std::lock_guard lock(clock_->mutex);
    dropped = state_.cancel();
  }

  void reset(Duration delay) override {
    std::lock_guard lock(clock_->mutex);
    state_.throw_unless_active();
    schedule_locked(delay);
  }

  // Caller holds the factory's mutex.
  void schedule_locked(Duration delay) {
    due_ = clock_->now + std::max(delay, Duration::zero());
    sequence_ = clock_->next_sequence++;
  }

  bool due_by_locked(Duration time) const { return state_.active() && due_ <= time; }
  bool active_locked() const { return state_.active(); }
  bool before(const Timer& other) const {
    return due_ != other.due_ ? due_ < other.due_ : sequence_ < other.sequence_;
  }
  Duration due() const { return due_; }

  std::function<void()> take_for_call_locked() { return state_.take_for_call(); }

 private:
  std::shared_ptr<Clock> clock_;
  TimerHandleState state_;
  Duration due_{0};
  std::uint64_t sequence_ = 0;
};

ManualTimerFactory::ManualTimerFactory(EscapedErrorHandler on_error)
    : clock_(std::make_shared<Clock>()), on_error_(std::move(on_error)) {}

ManualTimerFactory::~ManualTimerFactory() = default;

std::shared_ptr<TimerHandle> ManualTimerFactory::call_later(Duration delay,
                                                            std::function<void()> function) {
  auto timer = std::make_shared<Timer>(clock_, std::move(function));
  std::lock_guard lock(clock_->mutex);
  timer->schedule_locked(delay);
  timers_.push_back(timer);
  return timer;
}

void ManualTimerFactory::advance(Duration step) {
  std::exception_ptr first_failure;
  std::unique_lock lock(clock_->mutex);
  const Duration target = clock_->now + std::max(step, Duration::zero());
  for (;;) {
    std::shared_ptr<Timer> next;
    // Searched afresh each round, since the last function may have changed the timers. Advancing
    // from 0 to 10, a timer due at 4 that arms another with delay 3 has it fire at 7 in the same
    // call.
    for (const auto& timer : timers_) {
      if (timer->due_by_locked(target) && (!next || timer->before(*next)))
        next = timer;
    }
    if (!next)
      break;
    // Set before the call, so that delays armed inside the function count from this due time, not
    // from `target`.
    clock_->now = std::max(clock_->now, next->due());
    auto function = next->take_for_call_locked();
    // The function may use call_later(), cancel() or now(), which take this mutex.
    lock.unlock();
    try {
      function();
    } catch (...) {
      if (on_error_) {
        report_escaped_error(on_error_, "timer");
      } else if (!first_failure) {
        first_failure = std::current_exception();
      }
    }
    lock.lock();
  }
  clock_->now = target;
  std::erase_if(timers_, [](const auto& timer) { return !timer->active_locked(); });
  lock.unlock();
  if (first_failure)
    std::rethrow_exception(first_failure);
}

Duration ManualTimerFactory::now() const {
  std::lock_guard lock(clock_->mutex);
  return clock_->now;
}

std::size_t ManualTimerFactory::pending() const {
  std::lock_guard lock(clock_->mutex);
  return std::count_if(timers_.begin(), timers_.end(),
                       [](const auto& timer) { return timer->active_locked(); });
}

}  // namespace zolmar::platform
