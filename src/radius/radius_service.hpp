#pragma once

#include <memory>

#include "config/server_config.hpp"
#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/service.hpp"
#include "platform/udp_port.hpp"
#include "radius/radius_server.hpp"

namespace zolmar {

// Opens and closes one server's RADIUS port as a service of the event loop.
class RadiusService : public platform::Service {
 public:
  RadiusService(ServerConfig server_config, std::shared_ptr<RADIUSAccess> radius_server,
                platform::EventLoop& loop);

  // Binds the port (throws CannotListenError when it can't) and logs it.
  void start() override;
  // Stops listening; the handler's on_protocol_stop runs at once, and once
  // more when the loop reports the port closed.
  void stop() override;

  const std::shared_ptr<platform::UdpPort>& listener() const { return listener_; }
  const std::shared_ptr<RADIUSAccess>& radius_server() const { return radius_server_; }

 private:
  ServerConfig server_config_;
  std::shared_ptr<RADIUSAccess> radius_server_;
  platform::EventLoop& loop_;
  std::shared_ptr<platform::UdpPort> listener_;
  Logger log_;
};

}  // namespace zolmar
