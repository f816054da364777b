#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/handlers/primary_check_limit.hpp"
#include "auth/sources/abstract_authenticator.hpp"
#include "auth/sources/source_answer.hpp"
#include "common/append_mode.hpp"
#include "common/primary_refusal.hpp"
#include "config/server_config.hpp"
#include "logging/logger.hpp"
#include "radius/auth_handler.hpp"
#include "radius/radius_request.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

// A server's primary sources by auth-source name, in configured order.
using PrimaryAuthenticators =
    std::vector<std::pair<std::string, std::shared_ptr<AbstractAuthenticator>>>;

// Bounds on what outside input can make a server's handler hold.
struct HandlerLimits {
  // Requests in the primary-source stage at once.
  std::size_t max_primary_checks;
  // Live challenge States, in all and per user name (mode challenge).
  std::size_t max_challenge_states;
  std::size_t max_challenge_states_per_user;

  static HandlerLimits of(const ServerConfig& server);
};

// Base of the mode handlers: the ordered chain over the server's primary
// sources, which moves on to the next source only when one cannot be
// reached. Runs on the loop thread; several chains may be in progress at
// once, each for its own request, up to the server's limit.
class AbstractAuthHandler : public AuthHandler {
 public:
  AbstractAuthHandler(std::string name, std::string server_name,
                      PrimaryAuthenticators primary_authenticators, std::size_t max_primary_checks);

  // The e-mail delivered by the first reachable source when it accepts the
  // password, or its refusal; the source that judged is noted on
  // `transporter` for the login record.
  boost::asio::awaitable<PrimaryOutcome<UserEmail>> primary_auth(RadiusTransporter& transporter,
                                                                 std::string username,
                                                                 std::string password);
  // Asks the chain about the request and answers from what the first
  // reachable source concluded: an accepted user goes to `coordinator`
  // (which answers), with the upstream attributes set for our
  // Access-Accept; an upstream reply is relayed as it came; a refused
  // password gets Access-Reject. Holds a place in the primary-source stage
  // until the coordinator has taken the user. A request that carries no
  // password (RFC 2865 section 4.1 asks for User-Password, CHAP-Password or
  // State), or an empty one, never reaches a source that would check a
  // password: only one that forwards the request whole can judge a
  // CHAP-Password or a State. When no source may be asked, the request is
  // refused here (check_refused, check_limit_reached) like any other.
  boost::asio::awaitable<void> primary_auth_with_2fa(std::shared_ptr<RadiusTransporter> transporter,
                                                     AppendMode append_mode,
                                                     SecondFactorCoordinator& coordinator);

  const PrimaryAuthenticators& primary_authenticators() const { return primary_authenticators_; }
  const PrimaryCheckLimit& primary_checks() const { return primary_checks_; }

 protected:
  // The chain: runs `step` on each source in order until one completes, and
  // notes that source's name on `transporter`. A connection failure is
  // logged and moves on; the last source's connection failure, and any
  // other failure at once, leave the chain unchanged.
  template <typename T>
  boost::asio::awaitable<T> authenticate_with_backup_template_fn(
      RadiusTransporter& transporter,
      std::function<boost::asio::awaitable<T>(AbstractAuthenticator&)> step);

  // The request's place in the primary-source stage; when every place is
  // taken, logs the reached limit and gives none.
  std::optional<PrimaryCheckLimit::Place> enter_primary_check(const RadiusRequest& request);
  // Whether the request brings something a source can check (RFC 2865
  // section 4.1): a User-Password with a password left once the method is
  // taken off, else a CHAP-Password or a State.
  static bool carries_credential(const RadiusRequest& request, const AppendMode& append_mode);
  // Logs that the request brings no password to check.
  void log_without_password(const RadiusRequest& request) const;
  // Access-Reject for a refusal of the primary stage; its line is logged
  // where it was decided.
  static void answer_refusal(RadiusTransporter& transporter, PrimaryRefusal refusal);

  Logger log_;
  const PrimaryAuthenticators primary_authenticators_;

 private:
  PrimaryCheckLimit primary_checks_;
};

}  // namespace zolmar
