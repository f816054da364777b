#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/challenge_states.hpp"
#include "metrics/server_metrics.hpp"

namespace zolmar {

// Mode challenge: the first Access-Request carries the password and gets an
// Access-Challenge with a one-use State; the second carries that State and
// the method or code, and goes to the coordinator. A State serves only the
// user name and RADIUS client that earned it, for STATE_LIFETIME at most;
// States live in memory on the loop thread, within the server's limits.
class ChallengeAuthHandler : public AbstractAuthHandler {
 public:
  using Clock = std::function<ChallengeStates::TimePoint()>;

  static constexpr std::chrono::seconds STATE_LIFETIME = ChallengeStates::LIFETIME;

  ChallengeAuthHandler(PrimaryAuthenticators primary_authenticators,
                       std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                       std::string server_name, const HandlerLimits& limits,
                       Clock clock = std::chrono::steady_clock::now,
                       std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());
  ~ChallengeAuthHandler() override;

  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override;
  void on_protocol_stop() override;

  // 15 bytes from the operating system's secure random source in Base64:
  // 20 characters.
  static std::string generate_state_id();

  std::size_t live_states() const { return states_.size(); }

 private:
  boost::asio::awaitable<void> second_exchange(std::shared_ptr<RadiusTransporter> transporter,
                                               const std::string& state);
  boost::asio::awaitable<void> first_exchange(std::shared_ptr<RadiusTransporter> transporter);
  // Issues a State for the request's user; logs and gives nothing when a
  // limit is reached.
  std::optional<std::string> issue_state(const RadiusRequest& request, UserEmail email);

  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
  Clock clock_;
  ChallengeStates states_;
  std::shared_ptr<ServerMetrics> metrics_;
};

}  // namespace zolmar
