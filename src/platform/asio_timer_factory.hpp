#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "platform/escaped_error_handler.hpp"
#include "platform/timer_factory.hpp"

namespace zolmar::platform {

// Timers on the event loop (asio::steady_timer). The function always runs on
// the loop thread; a failure escaping it ends that call only and goes to
// `on_error`.
//
// The underlying steady_timer is armed, re-armed and cancelled on the loop
// thread only. The handle's own state (active, cancelled, called) changes at
// once under a small lock, so active(), cancel() and reset() may be called
// from any thread: from elsewhere the steady_timer work is posted to the loop,
// and a timer cancelled from another thread never calls its function, even if
// its expiry was already queued.
class AsioTimerFactory : public TimerFactory {
 public:
  explicit AsioTimerFactory(boost::asio::any_io_executor loop, EscapedErrorHandler on_error = {});

  std::shared_ptr<TimerHandle> call_later(Duration delay, std::function<void()> function) override;

 private:
  boost::asio::any_io_executor loop_;
  EscapedErrorHandler on_error_;
};

}  // namespace zolmar::platform
