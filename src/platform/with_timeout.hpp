#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/named_error.hpp"

namespace zolmar::platform {

// An awaited operation did not finish within its time limit.
class AwaitTimeoutError : public std::runtime_error, public NamedError {
 public:
  explicit AwaitTimeoutError(double seconds)
      : std::runtime_error("Operation did not finish within " + std::to_string(seconds) +
                           " seconds") {}
  std::string_view kind() const noexcept override { return "TimeoutError"; }
};

// Awaits `operation` for at most `seconds`; past that the operation is
// cancelled (it must support Asio cancellation, as AsyncResult::wait and
// socket operations do) and AwaitTimeoutError is thrown.
template <typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> operation, double seconds) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
  auto outcome = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1)
    throw AwaitTimeoutError(seconds);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::get<0>(std::move(outcome));
  }
}

}  // namespace zolmar::platform
