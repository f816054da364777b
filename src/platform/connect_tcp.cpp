#include "platform/connect_tcp.hpp"
#include "platform/no_throw.hpp"
#include "platform/run_within.hpp"
#include "platform/transport_failure.hpp"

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
  // Set once the time limit ran out: no further address is tried.
  bool expired = false;

  explicit Attempt(const asio::any_io_executor& executor) : resolver(executor), socket(executor) {}
};

// Connects to the addresses in turn until one answers; gives why none did
// (see ConnectFailures), or no error.
asio::awaitable<boost::system::error_code> connect_each(
    Attempt& attempt, const std::vector<tcp::endpoint>& addresses) {
  ConnectFailures failures;
  for (const auto& address : addresses) {
    boost::system::error_code ec;
    attempt.socket.close(ec);
    attempt.socket.open(address.protocol(), ec);
    if (!ec)
      std::tie(ec) = co_await attempt.socket.async_connect(address, NO_THROW);
    if (!ec)
      co_return ec;
    failures.add(ec);
    if (attempt.expired)
      break;
  }
  boost::system::error_code ignored;
  attempt.socket.close(ignored);
  co_return addresses.empty() ? boost::system::error_code(asio::error::host_not_found)
                              : failures.overall();
}

// Resolve, then connect to the addresses in turn; gives why it failed.
asio::awaitable<boost::system::error_code> resolve_and_connect(Attempt& attempt,
                                                               const std::string& host,
                                                               std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal address needs no resolver round trip.
    std::vector<tcp::endpoint> literal;
    literal.emplace_back(address, port);
    co_return co_await connect_each(attempt, literal);
  }
  tcp::resolver::results_type endpoints;
  std::tie(ec, endpoints) = co_await attempt.resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, NO_THROW);
  if (ec)
    co_return ec;
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : endpoints)
    addresses.push_back(entry.endpoint());
  co_return co_await connect_each(attempt, addresses);
}

// The attempt under the time limit (none when `timeout` is zero or less).
asio::awaitable<tcp::socket> finish(Attempt& attempt,
                                    asio::awaitable<boost::system::error_code> work,
                                    const std::string& host, std::uint16_t port,
                                    std::chrono::milliseconds timeout) {
  boost::system::error_code failure;
  if (timeout.count() > 0) {
    const auto outcome = co_await run_within(timeout, std::move(work), [&attempt] {
      attempt.expired = true;
      attempt.resolver.cancel();
      boost::system::error_code ignored;
      attempt.socket.close(ignored);
    });
    if (!outcome)
      throw make_connect_timeout_error(host, port, timeout);
    failure = *outcome;
  } else {
    failure = co_await std::move(work);
  }
  if (failure)
    throw make_connect_attempt_error(failure, host, port);
  // Protocol exchanges here are small requests each awaiting its answer;
  // Nagle's algorithm would only hold a request back behind an acknowledgement.
  boost::system::error_code ignored;
  attempt.socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(attempt.socket);
}

}  // namespace

void ConnectFailures::add(const boost::system::error_code& failure) {
  last_ = failure;
  if (!local_ && classify_system_error(failure) == TransportFailure::local_resource)
    local_ = failure;
}

boost::system::error_code ConnectFailures::overall() const {
  return local_ ? *local_ : last_;
}

asio::awaitable<tcp::socket> connect_tcp(asio::any_io_executor executor, std::string host,
                                         std::uint16_t port, std::chrono::milliseconds timeout) {
  Attempt attempt(executor);
  co_return co_await finish(attempt, resolve_and_connect(attempt, host, port), host, port, timeout);
}

asio::awaitable<tcp::socket> connect_tcp(asio::any_io_executor executor,
                                         std::vector<tcp::endpoint> addresses, std::string host,
                                         std::uint16_t port, std::chrono::milliseconds timeout) {
  Attempt attempt(executor);
  co_return co_await finish(attempt, connect_each(attempt, addresses), host, port, timeout);
}

}  // namespace zolmar::platform
