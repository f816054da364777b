#include "platform/connect_tcp.hpp"
#include "platform/no_throw.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Attempt {
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  boost::system::error_code failure;
  bool finished = false;

  explicit Attempt(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), timer(executor) {}
};

// Resolve, then connect to the addresses in turn; failures land in `failure`.
asio::awaitable<void> resolve_and_connect(Attempt& attempt, const std::string& host,
                                          std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal address needs no resolver round trip.
    std::tie(ec) = co_await attempt.socket.async_connect(tcp::endpoint(address, port), NO_THROW);
  } else {
    tcp::resolver::results_type endpoints;
    std::tie(ec, endpoints) = co_await attempt.resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service, NO_THROW);
    if (!ec) {
      tcp::endpoint connected;
      std::tie(ec, connected) = co_await asio::async_connect(attempt.socket, endpoints, NO_THROW);
    }
  }
  attempt.failure = ec;
  attempt.finished = true;
}

// Abandons the attempt when the time limit runs out first.
asio::awaitable<void> watchdog(Attempt& attempt) {
  auto [ec] = co_await attempt.timer.async_wait(NO_THROW);
  // The attempt may have finished while this expiry was already queued.
  if (ec || attempt.finished)
    co_return;
  attempt.resolver.cancel();
  boost::system::error_code ignored;
  attempt.socket.close(ignored);
}

}  // namespace

asio::awaitable<tcp::socket> connect_tcp(asio::any_io_executor executor, std::string host,
                                         std::uint16_t port, double timeout_seconds) {
  using namespace asio::experimental::awaitable_operators;
  Attempt attempt(executor);
  if (timeout_seconds > 0) {
    attempt.timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_seconds)));
    const auto outcome = co_await (resolve_and_connect(attempt, host, port) || watchdog(attempt));
    if (outcome.index() == 1)
      throw make_connect_timeout_error(host, port, timeout_seconds);
  } else {
    co_await resolve_and_connect(attempt, host, port);
  }
  if (attempt.failure)
    throw make_connect_attempt_error(attempt.failure, host, port);
  // Protocol exchanges here are small requests each awaiting its answer;
  // Nagle's algorithm would only hold a request back behind an acknowledgement.
  boost::system::error_code ignored;
  attempt.socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(attempt.socket);
}

}  // namespace zolmar::platform
