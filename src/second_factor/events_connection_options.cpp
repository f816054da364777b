#include "second_factor/events_connection_options.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "second_factor/zolmar_events_subscriber.hpp"

namespace zolmar {

platform::socketio::SocketIOClientOptions events_connection_options(const ProxyConfig& proxy) {
  platform::socketio::SocketIOClientOptions options;
  options.url = proxy.zolmar_api;
  options.path = ZolmarEventsSubscriber::SOCKET_PATH;
  options.proxy = proxy.http_proxy;
  if (proxy.zolmar_api.rfind("https://", 0) == 0) {
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(boost::asio::ssl::verify_peer);
    options.tls_context = std::move(tls);
  }
  return options;
}

}  // namespace zolmar
