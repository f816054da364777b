#pragma once

#include <memory>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"

namespace zolmar {

// Mode standard: one Access-Request carries the password, optionally
// followed by the second-factor method or code (append mode). A user the
// chain of sources accepts goes to the coordinator, which answers.
class TwoFactorAuthHandler : public AbstractAuthHandler {
 public:
  TwoFactorAuthHandler(PrimaryAuthenticators primary_authenticators,
                       std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                       bool use_append_mode, std::string append_mode_separator,
                       std::string server_name, std::size_t max_primary_checks);

  // A request without a password, CHAP-Password or State is refused here.
  bool admits(const RadiusRequest& request) const override;
  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override;
  void on_protocol_stop() override;

 private:
  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
  const bool use_append_mode_;
  const std::string append_mode_separator_;
};

}  // namespace zolmar
