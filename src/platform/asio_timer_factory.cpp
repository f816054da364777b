#include "platform/asio_timer_factory.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zolmar::platform {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration to_duration(double seconds) {
  if (!(seconds > 0))
    return Clock::duration::zero();  // negative and NaN
  // Far beyond any time limit of ours; keeps the conversion from overflowing.
  constexpr double MAX_SECONDS = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, MAX_SECONDS)));
}

class AsioTimer final : public TimerHandle, public std::enable_shared_from_this<AsioTimer> {
 public:
  AsioTimer(boost::asio::any_io_executor loop, std::function<void()> function,
            const EscapedErrorHandler& on_error)
      : loop_(std::move(loop)),
        timer_(loop_),
        function_(std::move(function)),
        on_error_(on_error) {}

  bool active() const override {
    std::lock_guard lock(mutex_);
    return state_ == State::active;
  }

  void cancel() override {
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      throw_unless_active();
      state_ = State::cancelled;
      dropped = std::move(function_);
    }
    boost::asio::dispatch(loop_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  void reset(double seconds) override { arm(seconds); }

  void arm(double seconds) {
    const auto deadline = Clock::now() + to_duration(seconds);
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      throw_unless_active();
      generation = ++generation_;
    }
    boost::asio::dispatch(loop_, [self = shared_from_this(), deadline, generation] {
      self->arm_on_loop(deadline, generation);
    });
  }

 private:
  enum class State { active, called, cancelled };

  void throw_unless_active() const {
    if (state_ == State::called)
      throw AlreadyCalledError();
    if (state_ == State::cancelled)
      throw AlreadyCancelledError();
  }

  void arm_on_loop(Clock::time_point deadline, std::uint64_t generation) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::active || generation != generation_)
        return;
    }
    // Re-arming aborts the previous wait; its handler sees the error and leaves.
    timer_.expires_at(deadline);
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
      if (state_ != State::active || generation != generation_)
        return;
      state_ = State::called;
      function = std::move(function_);
    }
    try {
      function();
    } catch (...) {
      report_escaped_error(on_error_, "timer");
    }
  }

  boost::asio::any_io_executor loop_;
  boost::asio::steady_timer timer_;  // loop thread only
  mutable std::mutex mutex_;
  State state_ = State::active;
  std::uint64_t generation_ = 0;
  std::function<void()> function_;
  EscapedErrorHandler on_error_;
};

}  // namespace

AsioTimerFactory::AsioTimerFactory(boost::asio::any_io_executor loop, EscapedErrorHandler on_error)
    : loop_(std::move(loop)), on_error_(std::move(on_error)) {}

std::shared_ptr<TimerHandle> AsioTimerFactory::call_later(double seconds,
                                                          std::function<void()> function) {
  auto timer = std::make_shared<AsioTimer>(loop_, std::move(function), on_error_);
  timer->arm(seconds);
  return timer;
}

}  // namespace zolmar::platform
