#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/challenge_state_store.hpp"
#include "auth/handlers/memory_challenge_state_store.hpp"
#include "metrics/server_metrics.hpp"

namespace zolmar {

// Mode challenge: the first Access-Request carries the password and gets an
// Access-Challenge with a one-use State; the second carries that State and
// the method or code, and goes to the coordinator. Every Access-Challenge
// carries the server's prompt as its Reply-Message: clients show it as the
// question, and some refuse a challenge without one. A State serves only the
// user name and RADIUS client that earned it, for STATE_LIFETIME at most.
// States live in memory on the loop thread, within the server's limits, or
// in a store shared with other proxies; a store that fails rejects the
// request.
class ChallengeAuthHandler : public AbstractAuthHandler {
 public:
  using Clock = std::function<ChallengeStates::TimePoint()>;

  static constexpr std::chrono::seconds STATE_LIFETIME = ChallengeStates::LIFETIME;

  ChallengeAuthHandler(PrimaryAuthenticators primary_authenticators,
                       std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator,
                       std::string server_name, std::string challenge_prompt,
                       const HandlerLimits& limits, Clock clock = std::chrono::steady_clock::now,
                       std::shared_ptr<ChallengeStateStore> states = nullptr,
                       std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());
  ~ChallengeAuthHandler() override;

  // A first request needs a password, a second one its State.
  bool admits(const RadiusRequest& request) const override;
  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override;
  void on_protocol_stop() override;

  // 15 bytes from the operating system's secure random source in Base64:
  // 20 characters.
  static std::string generate_state_id();

  // The States held in this process (0 with a shared store).
  std::size_t live_states() const { return memory_states_ ? memory_states_->size() : 0; }

 private:
  boost::asio::awaitable<void> second_exchange(std::shared_ptr<RadiusTransporter> transporter,
                                               const std::string& state);
  boost::asio::awaitable<void> first_exchange(std::shared_ptr<RadiusTransporter> transporter);
  // Issues a State for the request's user; logs and gives nothing when a
  // limit is reached. Throws StateStoreUnavailable.
  boost::asio::awaitable<std::optional<std::string>> issue_state(const RadiusRequest& request,
                                                                 UserEmail email);
  void log_store_failure(const RadiusRequest& request, const std::exception& error) const;

  std::shared_ptr<SecondFactorCoordinator> zolmar_authenticator_;
  const std::string challenge_prompt_;
  std::shared_ptr<MemoryChallengeStateStore> memory_states_;
  std::shared_ptr<ChallengeStateStore> states_;
  std::shared_ptr<ServerMetrics> metrics_;
};

}  // namespace zolmar
