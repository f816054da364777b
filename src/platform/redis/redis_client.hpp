#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis/redis_endpoint.hpp"
#include "platform/redis/resp_value.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zolmar::platform::redis {

struct RedisClientOptions {
  RedisEndpoint endpoint;
  // Bounds the TCP connect (name resolution included), the TLS handshake and
  // the log-in (AUTH, SELECT), each.
  std::chrono::milliseconds connect_timeout{2'000};
  // Bounds each command from sending to its reply. A store that lets one
  // run out is taken as broken: the connection is closed and made again.
  std::chrono::milliseconds command_timeout{1'000};
  // The pauses between connection attempts after a failure.
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{5'000};
  // A larger reply ends the connection.
  std::size_t max_reply_bytes = 1024 * 1024;
  // Commands waiting for a reply at once; more are refused at once.
  std::size_t max_in_flight = 10'000;
  // Needed for rediss: the trust roots (see net::make_tls_client_context).
  // The certificate and its host name or address are always verified.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // Told when the client has logged in (true, with the node's "host:port")
  // and when a connection or an attempt failed (false, with the reason).
  // Called on the loop.
  std::function<void(bool connected, const std::string& reason)> on_change;
};

class RedisSession;

// One connection to a Redis store, kept open on the loop.
//
// start() connects in the background, logs in (AUTH, SELECT from the URL)
// and, whenever the connection fails or closes, tries again after a pause
// that grows to backoff_max. Commands are pipelined on the one connection:
// each is written at once and its reply matched in order. While a
// connection attempt is under way a command waits for it (within its time
// limit); while the client pauses between attempts it fails at once with
// the reason of the last failure, so callers never queue up behind a store
// that is down.
//
// With sentinels (RedisEndpoint::sentinels) each connection attempt first
// asks them in turn where the master is and checks with ROLE that the node
// is one. A subscription to the sentinels' +switch-master moves the client to
// a new master as soon as it is announced; a READONLY reply or the loss of
// the connection makes it ask again.
//
// Runs on the loop thread; not thread-safe.
class RedisClient {
 public:
  RedisClient(boost::asio::any_io_executor executor, RedisClientOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  void start();
  // Closes the connection; commands in flight and later ones fail.
  void stop();

  // Sends one command and gives its reply; a reply of type error is a value
  // too. Throws RedisError when no reply can be had.
  boost::asio::awaitable<RespValue> command(std::vector<std::string> arguments);
  // Several commands written together, their replies in the same order.
  boost::asio::awaitable<std::vector<RespValue>> pipeline(
      std::vector<std::vector<std::string>> commands);

  // True while logged in on a working connection.
  bool connected() const;
  const RedisEndpoint& endpoint() const;
  // "host:port" of the node connected to (with sentinels, the master they
  // named); "" while not connected.
  std::string node() const;
  // Why the last connection failed or closed; "" before any failure.
  std::string last_failure() const;

 private:
  std::shared_ptr<RedisSession> session_;
};

}  // namespace zolmar::platform::redis
