/*
 * Ties one RADIUS listener to a UDP port: start() checks the configured port number and has the
 * event loop bind it, and stop() closes it through the handle that start() stored.
 */
#include "radius/radius_service.hpp"
#include "platform/net/port_number.hpp"

namespace zolmar {

RadiusService::RadiusService(ServerConfig server_config,
                             std::shared_ptr<RADIUSAccess> radius_server, platform::EventLoop& loop)
    : server_config_(std::move(server_config)),
      radius_server_(std::move(radius_server)),
      loop_(loop),
      log_("zolmar.src.radius_service", server_config_.name) {}

void RadiusService::start() {
  // 0: a port the system picks
  if (server_config_.port != 0 && !platform::net::is_port_number(server_config_.port)) {
    // Refused before the cast to 16 bits below, which would wrap a larger number: 65537 would turn
    // into port 1.
    throw platform::CannotListenError(
        "Cannot listen on port " + std::to_string(server_config_.port) + ": not a UDP port number");
  }
  listener_ = loop_.listen_udp(server_config_.host, static_cast<std::uint16_t>(server_config_.port),
                               radius_server_);
  log_.info("startedListening");
  if (server_config_.use_append_mode) {
    log_.info("usingAppendModeWith", {{"separator", server_config_.append_mode_separator}});
  }
}

void RadiusService::stop() {
  // Empty until start() has bound the port, so stopping a service that never got that far does
  // nothing.
  if (!listener_)
    return;
  listener_->stop_listening();
  radius_server_->port_closed();
  log_.info("stoppedListening");
}

}  // namespace zolmar
