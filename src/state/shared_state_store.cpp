/*
 * Wraps one Redis client so that its users see a single kind of failure. make() turns the settings
 * into client options, the constructor adds the logging callback, and start() and stop() are
 * passed on to the client. run() then sends each batch of commands and turns both connection
 * failures and error replies into StateStoreUnavailable.
 */
#include "state/shared_state_store.hpp"

#include <boost/asio/ssl/context.hpp>

#include <utility>

#include "common/exceptions.hpp"
#include "common/state_store_error.hpp"
#include "logging/logger.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/redis/redis_errors.hpp"

namespace zolmar {

namespace redis = platform::redis;

namespace {

// Replaces any on_change already set. The callback lives inside the options and outlasts this
// call, so it captures the name and the sentinel flag by value.
redis::RedisClientOptions with_logging(redis::RedisClientOptions options) {
  const std::string name = options.endpoint.display();
  const bool sentinels = options.endpoint.sentinels.has_value();
  options.on_change = [name, sentinels, log = Logger("zolmar.src.state_store")](
                          bool up, const std::string& detail) {
    // With sentinels the master may change: the line names the one in use.
    if (up)
      log.info_flat("State store connected (" + name +
                    (sentinels ? ", master " + detail : std::string()) + ").");
    else
      log.warning_flat("State store unavailable (" + name + "): " + detail +
                       (detail.ends_with('.') ? "" : "."));
  };
  return options;
}

}  // namespace

SharedStateStore::SharedStateStore(boost::asio::any_io_executor executor,
                                   redis::RedisClientOptions options)
    : client_(std::move(executor), with_logging(std::move(options))) {}

std::shared_ptr<SharedStateStore> SharedStateStore::make(const ProxyConfig& proxy,
                                                         boost::asio::any_io_executor executor) {
  if (!proxy.state_store)
    return nullptr;
  redis::RedisClientOptions options;
  options.endpoint = *proxy.state_store;
  // The context is built only for a TLS endpoint; otherwise tls_context stays unset and the CA
  // setting is not read.
  if (options.endpoint.tls) {
    try {
      // Whatever goes wrong while building the context is reported as a configuration error that
      // names the setting and its value.
      options.tls_context = std::make_shared<boost::asio::ssl::context>(
          platform::net::make_tls_client_context(proxy.state_store_ca));
    } catch (const std::exception& error) {
      throw ConfigException("\"STATE_STORE_CA\" is invalid: cannot use " + proxy.state_store_ca +
                            ": " + error.what());
    }
  }
  return std::make_shared<SharedStateStore>(std::move(executor), std::move(options));
}

void SharedStateStore::start() {
  client_.start();
}

void SharedStateStore::stop() {
  client_.stop();
}

boost::asio::awaitable<std::vector<redis::RespValue>> SharedStateStore::run(
    std::vector<std::vector<std::string>> commands) {
  std::vector<redis::RespValue> replies;
  try {
    // The client's own errors are translated here, so callers need to catch only
    // StateStoreUnavailable.
    replies = co_await client_.pipeline(std::move(commands));
  } catch (const redis::RedisError& error) {
    throw StateStoreUnavailable(name(), error.what());
  }
  // One error reply fails the whole batch, although its other commands may have taken effect.
  // Errors nested in an array, as in EXEC's reply, are not looked at; the caller checks those.
  for (const auto& reply : replies) {
    if (reply.is_error())
      throw StateStoreUnavailable(name(), "the store answered " + reply.text);
  }
  co_return replies;
}

}  // namespace zolmar
