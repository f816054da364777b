#include "auth/handlers/nocred_auth_handler.hpp"

#include "radius/radius_transporter.hpp"

namespace zolmar {

NoCredAuthHandler::NoCredAuthHandler(std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                                     std::string server_name)
    // No source is ever asked in this mode, so no primary check takes a place.
    : AbstractAuthHandler("zolmar.src.auth.handlers.nocred_auth_handler", std::move(server_name),
                          {}, 1),
      zolmar_authenticator_(std::move(zolmar_authenticator)) {}

boost::asio::awaitable<void> NoCredAuthHandler::authenticate(
    std::shared_ptr<RadiusTransporter> transporter) {
  auto append_mode = AppendMode::from_method(transporter->request().password());
  co_await zolmar_authenticator_->authenticate(std::string(), transporter, append_mode);
}

void NoCredAuthHandler::on_protocol_stop() {
  zolmar_authenticator_->disconnect();
}

}  // namespace zolmar
