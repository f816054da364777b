/*
 * Runs delayed calls on an Asio event loop. A call_later request becomes a shared timer object
 * whose arm step fixes the deadline and a generation number under the mutex, then hands the
 * steady_timer work to the loop. Both the arming step on the loop and the expiry handler check
 * state and generation again under that mutex, so a superseded request drops out at either point.
 */
#include "platform/asio_timer_factory.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/timer_handle_state.hpp"

namespace zolmar::platform {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration to_clock_duration(Duration delay) {
  // Written as a negated test because every comparison with NaN is false; `delay <= zero` would
  // let NaN through to the cast.
  if (!(delay > Duration::zero()))
    return Clock::duration::zero();  // negative and NaN
  // Far beyond any time limit of ours; keeps the conversion from overflowing.
  constexpr Duration MAX_DELAY{100.0 * 365 * 24 * 3600};
  // The cap is about 3.15e18 ns, which fits a signed 64-bit nanosecond count (about 9.2e18).
  return std::chrono::duration_cast<Clock::duration>(std::min(delay, MAX_DELAY));
}

class AsioTimer final : public TimerHandle, public std::enable_shared_from_this<AsioTimer> {
 public:
  AsioTimer(boost::asio::any_io_executor loop, std::function<void()> function,
            const EscapedErrorHandler& on_error)
      : loop_(std::move(loop)), timer_(loop_), state_(std::move(function)), on_error_(on_error) {}

  bool active() const override {
    std::lock_guard lock(mutex_);
    return state_.active();
  }

  void cancel() override {
    // Declared outside the locked block so that the function and its captures are destroyed after
    // the mutex is released; a capture's destructor may then use this handle without deadlock.
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = state_.cancel();
    }
    boost::asio::dispatch(loop_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  void reset(Duration delay) override { arm(delay); }

  void arm(Duration delay) {
    // Taken before the dispatch, so time spent queued for the loop does not lengthen the delay.
    const auto deadline = Clock::now() + to_clock_duration(delay);
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      state_.throw_unless_active();
      // With two quick resets numbered 2 and 3, whatever still carries 2 finds 3 here and returns.
      generation = ++generation_;
    }
    boost::asio::dispatch(loop_, [self = shared_from_this(), deadline, generation] {
      self->arm_on_loop(deadline, generation);
    });
  }

 private:
  void arm_on_loop(Clock::time_point deadline, std::uint64_t generation) {
    {
      std::lock_guard lock(mutex_);
      if (!state_.active() || generation != generation_)
        return;
    }
    // Re-arming aborts the previous wait; its handler sees the error and leaves.
    timer_.expires_at(deadline);
    // The handler owns a reference, so a pending timer still fires after the caller drops its
    // handle.
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (!ec)
        self->fire(generation);
    });
  }

  void fire(std::uint64_t generation) {
    std::function<void()> function;
    {
      std::lock_guard lock(mutex_);
      // A reset or cancel that came in after this expiry was queued wins.
      if (!state_.active() || generation != generation_)
        return;
      function = state_.take_for_call();
    }
    try {
      // Called without the mutex, so the function may itself use this handle.
      function();
    } catch (...) {
      report_escaped_error(on_error_, "timer");
    }
  }

  boost::asio::any_io_executor loop_;
  boost::asio::steady_timer timer_;  // loop thread only
  mutable std::mutex mutex_;
  TimerHandleState state_;
  std::uint64_t generation_ = 0;
  EscapedErrorHandler on_error_;
};

}  // namespace

AsioTimerFactory::AsioTimerFactory(boost::asio::any_io_executor loop, EscapedErrorHandler on_error)
    : loop_(std::move(loop)), on_error_(std::move(on_error)) {}

std::shared_ptr<TimerHandle> AsioTimerFactory::call_later(Duration delay,
                                                          std::function<void()> function) {
  auto timer = std::make_shared<AsioTimer>(loop_, std::move(function), on_error_);
  // Arming needs shared_from_this(), so it must follow make_shared and cannot move into the
  // constructor.
  timer->arm(delay);
  return timer;
}

}  // namespace zolmar::platform
