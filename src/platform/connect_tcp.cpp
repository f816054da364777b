#include "platform/connect_tcp.hpp"
#include "platform/no_throw.hpp"
#include "platform/run_within.hpp"

#include <boost/asio/connect.hpp>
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

  explicit Attempt(const asio::any_io_executor& executor) : resolver(executor), socket(executor) {}
};

// Resolve, then connect to the addresses in turn; gives why it failed.
asio::awaitable<boost::system::error_code> resolve_and_connect(Attempt& attempt,
                                                               const std::string& host,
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
  co_return ec;
}

}  // namespace

asio::awaitable<tcp::socket> connect_tcp(asio::any_io_executor executor, std::string host,
                                         std::uint16_t port, std::chrono::milliseconds timeout) {
  Attempt attempt(executor);
  boost::system::error_code failure;
  if (timeout.count() > 0) {
    const auto outcome =
        co_await run_within(timeout, resolve_and_connect(attempt, host, port), [&attempt] {
          attempt.resolver.cancel();
          boost::system::error_code ignored;
          attempt.socket.close(ignored);
        });
    if (!outcome)
      throw make_connect_timeout_error(host, port, timeout);
    failure = *outcome;
  } else {
    failure = co_await resolve_and_connect(attempt, host, port);
  }
  if (failure)
    throw make_connect_attempt_error(failure, host, port);
  // Protocol exchanges here are small requests each awaiting its answer;
  // Nagle's algorithm would only hold a request back behind an acknowledgement.
  boost::system::error_code ignored;
  attempt.socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(attempt.socket);
}

}  // namespace zolmar::platform
