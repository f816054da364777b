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

}  // namespace
}  // namespace zolmar::platform
