#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/authority.hpp"
#include "platform/redis/resp_reader.hpp"
#include "platform/redis/resp_value.hpp"

namespace zolmar::platform::redis {

// One plain TCP connection to a sentinel: a question now and then, or a
// subscription that waits for what the sentinel publishes. Failures throw
// RedisError with a short lower-case reason that never holds the password.
// On the loop only.
class SentinelConnection {
 public:
  // Connects and, with a password, logs in, all within `timeout`.
  static boost::asio::awaitable<std::shared_ptr<SentinelConnection>> open(
      boost::asio::any_io_executor executor, const net::Authority& node,
      const std::string& password, std::chrono::milliseconds timeout);

  explicit SentinelConnection(boost::asio::ip::tcp::socket socket);

  // Sends one command and gives its reply (an error reply is a value),
  // within `timeout`; a time-out closes the connection.
  boost::asio::awaitable<RespValue> command(std::vector<std::string> arguments,
                                            std::chrono::milliseconds timeout);
  // The next thing the sentinel sends, however long it takes: for a
  // subscription, which close() ends.
  boost::asio::awaitable<RespValue> next();
  void close();

 private:
  boost::asio::ip::tcp::socket socket_;
  RespReader reader_;
};

// The master's address as the sentinel at `node` reports it for `master_name`;
// nothing when the sentinel does not know that name. Throws RedisError when
// the sentinel cannot be asked or answers nonsense.
boost::asio::awaitable<std::optional<net::Authority>> ask_master_address(
    boost::asio::any_io_executor executor, const net::Authority& node, const std::string& password,
    const std::string& master_name, std::chrono::milliseconds timeout);

// "host:port" of a node with its port.
std::string node_text(const net::Authority& node);

}  // namespace zolmar::platform::redis
