#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "config/proxy_config.hpp"
#include "platform/redis/redis_client.hpp"

namespace zolmar {

// The Redis store that several proxies share (STATE_STORE): one connection
// of this proxy, used by the challenge States and duplicate claims of every
// server. Its connection state changes are logged once each; the password
// is never logged.
class SharedStateStore {
 public:
  SharedStateStore(boost::asio::any_io_executor executor,
                   platform::redis::RedisClientOptions options);

  // The store of the settings, nothing for "memory". Reads STATE_STORE_CA
  // (so call it before dropping privileges); throws ConfigException when it
  // cannot be read.
  static std::shared_ptr<SharedStateStore> make(const ProxyConfig& proxy,
                                                boost::asio::any_io_executor executor);

  void start();
  void stop();

  // Runs the commands pipelined and gives their replies. A reply of type
  // error, and every failure to get replies, throw StateStoreUnavailable.
  boost::asio::awaitable<std::vector<platform::redis::RespValue>> run(
      std::vector<std::vector<std::string>> commands);

  // True while logged in on a working connection.
  bool connected() const { return client_.connected(); }
  // "redis host:port": for log lines.
  std::string name() const { return client_.endpoint().display(); }

 private:
  platform::redis::RedisClient client_;
};

}  // namespace zolmar
