/*
 * Drives one io_context on the thread that calls run() and passes escaped failures through one
 * counter before the optional handler. Shutdown travels through the queue: stop() posts
 * shut_down(), which stops the services and then posts the io_context's own stop.
 */
#include "platform/event_loop.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace zolmar::platform {

namespace asio = boost::asio;

EventLoop::EventLoop(std::string container_name)
    : work_(io_.get_executor()), services_(std::move(container_name)) {
  // Captures this, not on_error_, so a handler set later still applies to components already
  // holding this one.
  counting_handler_ = [this](std::string_view where, std::exception_ptr error) {
    count_escaped(where, std::move(error));
  };
}

EventLoop::~EventLoop() = default;

void EventLoop::set_escaped_error_handler(EscapedErrorHandler handler) {
  on_error_ = std::move(handler);
}

void EventLoop::count_escaped(std::string_view where, std::exception_ptr error) {
  escaped_errors_.fetch_add(1, std::memory_order_relaxed);
  if (!on_error_)
    return;
  // run() calls this from its catch block, where a throwing handler would otherwise end the loop.
  try {
    on_error_(where, std::move(error));
  } catch (...) {
  }
}

void EventLoop::run() {
  for (;;) {
    try {
      // After an exception the io_context may be run again without restart().
      io_.run();
      break;
    } catch (...) {
      // Something the loop called failed; only that call ends.
      count_escaped("loop", std::current_exception());
    }
  }
  // Normally done by shut_down already; makes sure no service outlives run.
  services_.stop_all(counting_handler_);
}

void EventLoop::stop() {
  // exchange returns the old value, so concurrent callers post one shutdown between them.
  if (stop_requested_.exchange(true))
    return;
  asio::post(io_, [this] { shut_down(); });
}

void EventLoop::shut_down() {
  services_.stop_all(counting_handler_);
  work_.reset();
  // Posted, so that what the stops queued (closed ports reporting back) runs
  // first.
  asio::post(io_, [this] { io_.stop(); });
}

void EventLoop::post(std::function<void()> function) {
  asio::post(io_, [this, function = std::move(function)] {
    // Caught here so the report says "posted function", not "loop"; an empty function lands here
    // too, as bad_function_call.
    try {
      function();
    } catch (...) {
      count_escaped("posted function", std::current_exception());
    }
  });
}

std::shared_ptr<UdpPort> EventLoop::listen_udp(const std::string& host, std::uint16_t port,
                                               std::shared_ptr<DatagramListener> listener) {
  return UdpPort::listen(executor(), host, port, std::move(listener), counting_handler_);
}

}  // namespace zolmar::platform
