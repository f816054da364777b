#pragma once

#include <map>
#include <memory>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "platform/timer_factory.hpp"

namespace zolmar {

// What a live challenge remembers: the e-mail from the primary check.
struct StateDetails {
  UserEmail email;
};

// Mode challenge: the first Access-Request carries the password and gets an
// Access-Challenge with a one-use State; the second carries that State and
// the method or code, and goes to the coordinator. States live in memory on
// the loop thread, for STATE_LIFETIME seconds at most.
class ChallengeAuthHandler : public AbstractAuthHandler,
                             public std::enable_shared_from_this<ChallengeAuthHandler> {
 public:
  static constexpr double STATE_LIFETIME = 300;

  ChallengeAuthHandler(PrimaryAuthenticators primary_authenticators,
                       std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                       std::string server_name,
                       std::shared_ptr<platform::TimerFactory> timer_factory);

  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override;
  void on_protocol_stop() override;

  // 15 bytes from the operating system's secure random source in Base64:
  // 20 characters, never one that is live.
  std::string generate_state_id() const;
  // Removes a State; one that is not live is ignored.
  void delete_state(const std::string& state_id);

  std::size_t live_states() const { return states_.size(); }

 private:
  boost::asio::awaitable<void> second_exchange(std::shared_ptr<RadiusTransporter> transporter,
                                               const std::string& state);
  boost::asio::awaitable<void> first_exchange(std::shared_ptr<RadiusTransporter> transporter);

  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
  std::shared_ptr<platform::TimerFactory> timer_factory_;
  std::map<std::string, StateDetails> states_;
};

}  // namespace zolmar
