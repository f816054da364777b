#include "radius/radius_tls_service.hpp"

#include "common/exceptions.hpp"
#include "platform/net/port_number.hpp"
#include "platform/net/tls_server_context.hpp"
#include "radius/radius_tls_intake.hpp"
#include "radius/reply_transport.hpp"

namespace zolmar {

RadiusTlsService::RadiusTlsService(ServerConfig server_config,
                                   std::shared_ptr<RADIUSAccess> radius_server, ClientTable clients,
                                   platform::EventLoop& loop,
                                   std::shared_ptr<platform::TimerFactory> timers,
                                   platform::net::TlsServerLimits limits)
    : server_config_(std::move(server_config)),
      radius_server_(std::move(radius_server)),
      clients_(std::move(clients)),
      loop_(loop),
      timers_(std::move(timers)),
      limits_(limits),
      log_("zolmar.src.radius_service", server_config_.name) {}

void RadiusTlsService::start() {
  // 0: a port the system picks
  if (server_config_.port != 0 && !platform::net::is_port_number(server_config_.port)) {
    throw platform::CannotListenError(
        "Cannot listen on port " + std::to_string(server_config_.port) + ": not a TCP port number");
  }
  std::shared_ptr<boost::asio::ssl::context> context;
  try {
    const TlsListenerConfig& tls = server_config_.tls;
    context = platform::net::make_tls_server_context(
        {tls.cert_file, tls.key_file, tls.client_ca_file, tls.client_names});
  } catch (const platform::net::TlsSetupError& error) {
    throw ConfigException(server_config_.name + ": " + error.what());
  }
  auto intake = std::make_shared<RadiusTlsIntake>(server_config_.name, radius_server_, clients_);
  listener_ = platform::net::TlsServer::listen(
      loop_.executor(), server_config_.host, static_cast<std::uint16_t>(server_config_.port),
      std::move(context), std::move(intake), timers_, limits_, loop_.escaped_error_handler());
  radius_server_->open(std::make_shared<StreamReplyTransport>(listener_));
  log_.info("startedListening");
  if (server_config_.use_append_mode) {
    log_.info("usingAppendModeWith", {{"separator", server_config_.append_mode_separator}});
  }
}

void RadiusTlsService::stop() {
  if (!listener_)
    return;
  // First the handler: the refusals of the requests it still holds are
  // queued on the loop before the connections are told to finish, so they
  // go out. This also lets go of the transport, which holds the TLS server,
  // whose intake holds the listener.
  radius_server_->port_closed();
  listener_->stop();
  listener_.reset();
  log_.info("stoppedListening");
}

}  // namespace zolmar
