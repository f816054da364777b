/*
 * Runs the login of password plus second factor. admits() screens a request for a usable
 * credential; authenticate() asks the coordinator whether the user may start now and then hands
 * the request to primary_auth_with_2fa. Both read the password through an AppendMode built from
 * the same separator and flag, so they split it alike. Failures inside that flow become a reject
 * that carries a reason.
 */
#include "auth/handlers/two_factor_auth_handler.hpp"

#include "common/exceptions.hpp"
#include "platform/named_error.hpp"
#include "radius/radius_transporter.hpp"

namespace zolmar {

TwoFactorAuthHandler::TwoFactorAuthHandler(
    PrimaryAuthenticators primary_authenticators,
    std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator, bool use_append_mode,
    std::string append_mode_separator, std::string server_name, std::size_t max_primary_checks)
    : AbstractAuthHandler("zolmar.src.auth.handlers.two_factor_auth_handler",
                          std::move(server_name), std::move(primary_authenticators),
                          max_primary_checks),
      zolmar_authenticator_(std::move(zolmar_authenticator)),
      use_append_mode_(use_append_mode),
      append_mode_separator_(std::move(append_mode_separator)) {}

bool TwoFactorAuthHandler::admits(const RadiusRequest& request) const {
  if (carries_credential(request,
                         AppendMode(request.password(), append_mode_separator_, use_append_mode_)))
    return true;
  log_without_password(request);
  return false;
}

boost::asio::awaitable<void> TwoFactorAuthHandler::authenticate(
    std::shared_ptr<RadiusTransporter> transporter) {
  const std::string username = transporter->request().username().value_or("");
  const AppendMode append_mode(transporter->request().password(), append_mode_separator_,
                               use_append_mode_);
  try {
    // Asked before any password check, so a repeated request costs the primary source nothing. A
    // wait of zero lets the request through.
    const auto time_to_wait = zolmar_authenticator_->can_start_2fa_in(username);
    if (time_to_wait > std::chrono::seconds(0)) {
      // The user's earlier request is still waiting for its second factor;
      // this one (often a retransmission) gets no answer at all.
      log_.info("zolmar.userUnderAuthProcess",
                {{"username", username}, {"time_to_wait", time_to_wait.count()}});
      co_return;
    }
    co_await primary_auth_with_2fa(transporter, append_mode, *zolmar_authenticator_);
  } catch (const ConnectionError&) {
    // Handled apart from other errors so that the reject names an unreachable source instead of an
    // internal error.
    transporter->send_reject_response(AnswerReason::source_unreachable);
  } catch (...) {
    // Both helpers describe the exception being handled, so they have to be called inside this
    // handler.
    log_.error_flat("Unexpected error during 1fa. " + platform::current_kind_name() + ":" +
                    platform::current_message());
    transporter->send_reject_response(AnswerReason::internal_error);
  }
}

void TwoFactorAuthHandler::on_protocol_stop() {
  zolmar_authenticator_->disconnect();
}

}  // namespace zolmar
