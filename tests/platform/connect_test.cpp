#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/connect_tcp.hpp"
#include "platform/transport_failure.hpp"
#include "support/free_port.hpp"
#include "support/run_on_loop.hpp"

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using zolmar::testing::run_on_loop;

ConnectAttemptError connect_failure(asio::io_context& io, std::uint16_t port,
                                    std::chrono::milliseconds timeout) {
  auto attempt = [&]() -> asio::awaitable<void> {
    co_await connect_tcp(io.get_executor(), "127.0.0.1", port, timeout);
  };
  try {
    run_on_loop(io, attempt());
  } catch (const ConnectAttemptError& error) {
    return error;
  }
  throw std::runtime_error("the connection was made");
}

TEST(ConnectTcp, RefusedPortGivesRefusedReason) {
  asio::io_context io;
  const auto error =
      connect_failure(io, static_cast<std::uint16_t>(zolmar::testing::unused_tcp_port()), 5s);
  EXPECT_EQ(error.reason(), ConnectFailure::refused);
  EXPECT_EQ(kind_name(error), "ConnectionRefusedError");
  EXPECT_TRUE(is_connect_attempt_error(error));
  EXPECT_NE(std::string(error.what()).find("127.0.0.1"), std::string::npos) << error.what();
}

TEST(ConnectTcp, ServerThatNeverAnswersRunsIntoTheLoopTimeout) {
  asio::io_context io;
  // A listener with a full accept queue: the kernel drops further SYNs, so a
  // new connection attempt gets no answer at all.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen(0);
  const auto port = silent.local_endpoint().port();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < 4; ++i) {
    auto filler = std::make_unique<tcp::socket>(io, tcp::v4());
    // A raw non-blocking connect: it must not wait for an answer that never comes.
    filler->native_non_blocking(true);
    (void)::connect(filler->native_handle(), target.data(), target.size());  // EINPROGRESS
    fillers.push_back(std::move(filler));
  }

  const auto started = std::chrono::steady_clock::now();
  const auto error = connect_failure(io, port, 300ms);
  EXPECT_EQ(error.reason(), ConnectFailure::loop_timeout) << error.what();
  EXPECT_EQ(kind_name(error), "ConnectTimeoutError");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST(ConnectTcp, SystemErrorsMapToReasons) {
  // As the system reports them.
  auto os = [](int value) {
    return boost::system::error_code(value, boost::system::system_category());
  };
  struct Case {
    boost::system::error_code code;
    ConnectFailure reason;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {os(ETIMEDOUT), ConnectFailure::tcp_timeout, "TCPTimedOutError"},
      {os(ECONNREFUSED), ConnectFailure::refused, "ConnectionRefusedError"},
      {asio::error::host_not_found, ConnectFailure::resolve, "DNSLookupError"},
      {asio::error::host_not_found_try_again, ConnectFailure::resolve, "DNSLookupError"},
      {boost::system::errc::make_error_code(boost::system::errc::timed_out),
       ConnectFailure::tcp_timeout, "TCPTimedOutError"},
      {os(ENETUNREACH), ConnectFailure::other, "ConnectError"},
      {os(EHOSTUNREACH), ConnectFailure::other, "ConnectError"},
  };
  for (const auto& c : cases) {
    const auto error = make_connect_attempt_error(c.code, "10.0.0.1", 389);
    EXPECT_EQ(error.reason(), c.reason) << c.code.category().name() << " " << c.code.value();
    EXPECT_EQ(kind_name(error), c.kind);
    EXPECT_EQ(std::string(error.what()), c.code.message() + " (10.0.0.1:389)");
    EXPECT_EQ(error.code(), c.code);
  }
}

// Several addresses, one failure each: a failure of our own anywhere in the
// run stands for the whole attempt, so it is never taken for a peer that is
// away; otherwise the last failure does.
TEST(ConnectTcp, AFailureOfOurOwnOnAnyAddressStandsForTheWholeAttempt) {
  auto os = [](int value) {
    return boost::system::error_code(value, boost::system::system_category());
  };
  struct Case {
    std::vector<boost::system::error_code> failures;
    boost::system::error_code overall;
  };
  const std::vector<Case> cases = {
      {{os(ECONNREFUSED)}, os(ECONNREFUSED)},
      {{os(EMFILE), os(ECONNREFUSED)}, os(EMFILE)},
      {{os(ECONNREFUSED), os(EMFILE)}, os(EMFILE)},
      {{os(ENETUNREACH), os(ENOBUFS), os(ECONNREFUSED), os(EMFILE)}, os(ENOBUFS)},
      {{os(ENETUNREACH), os(ETIMEDOUT), os(ECONNREFUSED)}, os(ECONNREFUSED)},
      {{os(EHOSTUNREACH), os(ENETUNREACH)}, os(ENETUNREACH)},
  };
  for (const auto& c : cases) {
    ConnectFailures failures;
    for (const auto& failure : c.failures)
      failures.add(failure);
    EXPECT_EQ(failures.overall(), c.overall) << c.failures.size() << " failures";
  }
}

// Two real addresses: a link-local IPv6 address without an interface, which
// this host cannot connect to (EINVAL, before any packet leaves; EAFNOSUPPORT
// without IPv6), and a closed port that refuses. In either order the attempt
// fails for a reason of our own, not as refused.
TEST(ConnectTcp, TwoAddressesOneUnusableHereOneRefusing) {
  const auto closed = static_cast<std::uint16_t>(zolmar::testing::unused_tcp_port());
  const tcp::endpoint unusable(asio::ip::make_address("fe80::1"), closed);
  const tcp::endpoint refusing(asio::ip::make_address("127.0.0.1"), closed);
  for (const auto& addresses : {std::vector<tcp::endpoint>{unusable, refusing},
                                std::vector<tcp::endpoint>{refusing, unusable}}) {
    asio::io_context io;
    auto attempt = [&]() -> asio::awaitable<void> {
      co_await connect_tcp(io.get_executor(), addresses, "two.example", closed, 5s);
    };
    try {
      run_on_loop(io, attempt());
      ADD_FAILURE() << "connected";
    } catch (const ConnectAttemptError& error) {
      EXPECT_NE(error.reason(), ConnectFailure::refused) << error.what();
      EXPECT_EQ(classify_system_error(error.code()), TransportFailure::local_resource)
          << error.what();
      EXPECT_NE(std::string(error.what()).find("(two.example:"), std::string::npos) << error.what();
    }
  }
  // Both refusing: refused, as a single address would be.
  asio::io_context io;
  const std::vector<tcp::endpoint> both_refusing = {refusing, refusing};
  auto attempt = [&]() -> asio::awaitable<void> {
    co_await connect_tcp(io.get_executor(), both_refusing, "two.example", closed, 5s);
  };
  try {
    run_on_loop(io, attempt());
    ADD_FAILURE() << "connected";
  } catch (const ConnectAttemptError& error) {
    EXPECT_EQ(error.reason(), ConnectFailure::refused) << error.what();
  }
}

}  // namespace
}  // namespace zolmar::platform
