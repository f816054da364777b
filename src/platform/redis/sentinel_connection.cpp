/*
 * Talks to one sentinel over plain TCP and asks it for a master's address. open() connects and,
 * given a password, logs in; command() sends a request and takes its reply from next(), which
 * reads the socket until the RespReader has a complete one. Replies are not tagged with their
 * request, so commands on one connection must run one after another. Failures to connect, send,
 * read or parse are reported as RedisError, while an error reply comes back from command() as a
 * value for its caller to judge.
 */
#include "platform/redis/sentinel_connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/connect_tcp.hpp"
#include "platform/duration_text.hpp"
#include "platform/no_throw.hpp"
#include "platform/redis/failure_text.hpp"
#include "platform/redis/redis_errors.hpp"
#include "platform/redis/resp_command.hpp"
#include "platform/run_within.hpp"

namespace zolmar::platform::redis {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A sentinel's replies are a few short lines; anything larger is not one.
constexpr std::size_t MAX_SENTINEL_REPLY = 64 * 1024;

}  // namespace

// A node without a port is shown with port 0; those from parse_sentinel_url have theirs filled in.
std::string node_text(const net::Authority& node) {
  return net::authority_text(node.host, node.port.value_or(0));
}

SentinelConnection::SentinelConnection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), reader_(MAX_SENTINEL_REPLY) {}

awaitable<std::shared_ptr<SentinelConnection>> SentinelConnection::open(
    asio::any_io_executor executor, const net::Authority& node, const std::string& password,
    std::chrono::milliseconds timeout) {
  // Fixed before connecting, so that connecting and AUTH share one limit: with 1000 ms, a connect
  // that takes 990 leaves 10 for the log-in. `node` and `password` are references used across
  // suspensions and must outlive the returned awaitable.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<SentinelConnection> connection;
  try {
    connection = std::make_shared<SentinelConnection>(
        co_await connect_tcp(executor, node.host, node.port.value_or(0), timeout));
  } catch (...) {
    throw RedisError(describe_current_failure(timeout));
  }
  if (!password.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::vector<std::string> auth = {"AUTH", password};
    // The remainder can be zero or negative when connecting used up the limit; AUTH then still
    // gets 1 ms.
    const auto reply =
        co_await connection->command(std::move(auth), std::max(left, std::chrono::milliseconds(1)));
    if (reply.is_error()) {
      connection->close();
      throw RedisError("log-in refused: " + reply.text);
    }
  }
  co_return connection;
}

awaitable<RespValue> SentinelConnection::command(std::vector<std::string> arguments,
                                                 std::chrono::milliseconds timeout) {
  const std::string bytes = encode_command(arguments);
  // The lambda captures nothing and takes the bytes by value, so they live in the coroutine's own
  // frame for as long as the write needs them.
  auto exchange = [](SentinelConnection& self, std::string bytes) -> awaitable<RespValue> {
    const auto [ec, written] =
        co_await asio::async_write(self.socket_, asio::buffer(bytes), NO_THROW);
    if (ec)
      throw RedisError("sending failed: " + lower_first(ec.message()));
    co_return co_await self.next();
  };
  // Closing the socket ends any write or read still pending on it. A connection whose command
  // timed out is thus finished, and a late reply cannot be taken for the answer to a later
  // command.
  auto reply = co_await run_within(timeout, exchange(*this, bytes), [this] { close(); });
  if (!reply)
    throw RedisError("no reply within " + seconds_text(timeout));
  co_return std::move(*reply);
}

awaitable<RespValue> SentinelConnection::next() {
  char chunk[4096];
  while (true) {
    try {
      // The reader is asked before the socket: one read may have brought several replies, and
      // waiting for new bytes while one is buffered could block for good.
      if (auto reply = reader_.next())
        co_return std::move(*reply);
    } catch (const RespProtocolError& error) {
      close();
      throw RedisError(std::string("protocol error: ") + error.what());
    }
    const auto [ec, count] = co_await socket_.async_read_some(asio::buffer(chunk), NO_THROW);
    if (ec) {
      close();
      throw RedisError(ec == asio::error::eof ? std::string("the sentinel closed the connection")
                                              : lower_first(ec.message()));
    }
    reader_.feed(std::string_view(chunk, count));
  }
}

void SentinelConnection::close() {
  boost::system::error_code ignored;
  // The overload with an error code does not throw, and closing again is harmless, as can happen
  // when a time limit and a failed read both get here.
  socket_.close(ignored);
}

awaitable<std::optional<net::Authority>> ask_master_address(asio::any_io_executor executor,
                                                            const net::Authority& node,
                                                            const std::string& password,
                                                            const std::string& master_name,
                                                            std::chrono::milliseconds timeout) {
  auto connection = co_await SentinelConnection::open(executor, node, password, timeout);
  std::vector<std::string> question = {"SENTINEL", "get-master-addr-by-name", master_name};
  // The limit starts afresh here, so opening and asking together may take up to twice `timeout`.
  const auto reply = co_await connection->command(std::move(question), timeout);
  connection->close();
  // Nil is the sentinel's answer for a master name it does not monitor. It is returned as no
  // address, so callers can tell it from a sentinel that failed.
  if (reply.is_nil())
    co_return std::nullopt;
  if (reply.is_error())
    throw RedisError("the sentinel answered " + reply.text);
  std::uint16_t port = 0;
  // The size is tested before the first element is touched.
  if (reply.type != RespValue::Type::array || reply.elements.size() != 2 ||
      reply.elements[0].text.empty())
    throw RedisError("the sentinel's answer is not an address");
  const auto& port_text = reply.elements[1].text;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The 16-bit target makes from_chars refuse "70000" as out of range; "6379x" fails the end check
  // and "0" the last one. A port sent as an integer reply has empty text and is refused too.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0)
    throw RedisError("the sentinel's answer is not an address");
  co_return net::Authority{reply.elements[0].text, port};
}

}  // namespace zolmar::platform::redis
