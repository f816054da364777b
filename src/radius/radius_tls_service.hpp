#pragma once

#include <memory>
#include <set>
#include <string>

#include "config/server_config.hpp"
#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/net/tls_server.hpp"
#include "platform/service.hpp"
#include "platform/timer_factory.hpp"
#include "radius/radius_server.hpp"

namespace zolmar {

// Opens and closes one server's RADIUS-over-TLS port (RFC 6614) as a service
// of the event loop. The server's RADIUS listener must use the secret
// "radsec": TLS, not the secret, protects the packets.
class RadiusTlsService : public platform::Service {
 public:
  RadiusTlsService(ServerConfig server_config, std::shared_ptr<RADIUSAccess> radius_server,
                   ClientTable clients, platform::EventLoop& loop,
                   std::shared_ptr<platform::TimerFactory> timers,
                   platform::net::TlsServerLimits limits = {});

  // Loads the certificates (ConfigException when they cannot be used), binds
  // the port (CannotListenError) and logs it.
  void start() override;
  // Stops accepting; connections close once their last replies are out.
  void stop() override;

  const std::shared_ptr<platform::net::TlsServer>& listener() const { return listener_; }
  const std::shared_ptr<RADIUSAccess>& radius_server() const { return radius_server_; }

  // The shared secret of RADIUS over TLS.
  static constexpr const char* SECRET = "radsec";

 private:
  ServerConfig server_config_;
  std::shared_ptr<RADIUSAccess> radius_server_;
  ClientTable clients_;
  platform::EventLoop& loop_;
  std::shared_ptr<platform::TimerFactory> timers_;
  platform::net::TlsServerLimits limits_;
  std::shared_ptr<platform::net::TlsServer> listener_;
  Logger log_;
};

}  // namespace zolmar
