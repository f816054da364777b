/*
 * Fills the socket client's options from the proxy configuration and adds a TLS context only when
 * the address is https.
 */
#include "second_factor/events_connection_options.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "platform/net/tls_client.hpp"
#include "second_factor/zolmar_events_subscriber.hpp"

namespace zolmar {

platform::socketio::SocketIOClientOptions events_connection_options(const ProxyConfig& proxy) {
  platform::socketio::SocketIOClientOptions options;
  options.url = proxy.zolmar_api;
  options.path = ZolmarEventsSubscriber::SOCKET_PATH;
  options.proxy = proxy.http_proxy;
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  if (proxy.zolmar_api.rfind("https://", 0) == 0) {
    options.tls_context =
        std::make_shared<boost::asio::ssl::context>(platform::net::make_tls_client_context(""));
  }
  return options;
}

}  // namespace zolmar
