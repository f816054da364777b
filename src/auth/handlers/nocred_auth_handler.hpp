#pragma once

#include <memory>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"

namespace zolmar {

// Mode nocred: no password is verified; whatever User-Password holds is read
// as the second-factor method or code, and the coordinator answers.
class NoCredAuthHandler : public AbstractAuthHandler {
 public:
  NoCredAuthHandler(std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                    std::string server_name);

  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override;
  void on_protocol_stop() override;

 private:
  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
};

}  // namespace zolmar
