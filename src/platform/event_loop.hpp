#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/escaped_error_handler.hpp"
#include "platform/service_container.hpp"
#include "platform/udp_port.hpp"

namespace zolmar::platform {

// The process's one event loop: an io_context run by the thread that calls
// run() (the loop thread), and the service container stopped with it.
//
// Stopping: stop() may be called from any thread (never from a raw signal
// handler: signals are watched on the loop through Asio by whoever runs the
// loop, see process/startup.cpp). The first stop stops every started
// service (in reverse start order), lets the work those stops queued run
// (ports report that they closed), and then makes run() return. Further stops
// change nothing.
//
// A failure escaping anything the loop calls ends that call only: it goes to
// the EscapedErrorHandler and the loop goes on.
class EventLoop {
 public:
  explicit EventLoop(std::string container_name = "zolmarauthproxy");
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  ServiceContainer& services() { return services_; }

  // Set before run(); used for everything this loop calls.
  void set_escaped_error_handler(EscapedErrorHandler handler);
  const EscapedErrorHandler& escaped_error_handler() const { return on_error_; }
  std::uint64_t escaped_errors() const { return escaped_errors_.load(); }

  // Runs until stopped. Services are started by the caller beforehand
  // (services().start_all()).
  void run();

  // Asks the loop to stop; see above.
  void stop();
  bool stop_requested() const { return stop_requested_.load(); }

  // Runs `function` on the loop thread, after everything posted before it.
  void post(std::function<void()> function);

  bool in_loop_thread() { return io_.get_executor().running_in_this_thread(); }

  // UdpPort::listen on this loop, with its error handler.
  std::shared_ptr<UdpPort> listen_udp(const std::string& host, std::uint16_t port,
                                      std::shared_ptr<DatagramListener> listener);

 private:
  void shut_down();
  void count_escaped(std::string_view where, std::exception_ptr error);

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ServiceContainer services_;
  EscapedErrorHandler on_error_;
  // What the loop's components report through: counts, then forwards.
  EscapedErrorHandler counting_handler_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint64_t> escaped_errors_{0};
};

}  // namespace zolmar::platform
