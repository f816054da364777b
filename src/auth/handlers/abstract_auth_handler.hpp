#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/sources/abstract_authenticator.hpp"
#include "common/append_mode.hpp"
#include "logging/logger.hpp"
#include "radius/auth_handler.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

// A server's primary sources by auth-source name, in configured order.
using PrimaryAuthenticators =
    std::vector<std::pair<std::string, std::shared_ptr<AbstractAuthenticator>>>;

// Base of the mode handlers: the ordered chain over the server's primary
// sources, which moves on to the next source only when one cannot be
// reached. Runs on the loop thread; several chains may be in progress at
// once, each for its own request.
class AbstractAuthHandler : public AuthHandler {
 public:
  AbstractAuthHandler(std::string name, std::string server_name,
                      PrimaryAuthenticators primary_authenticators);

  // The e-mail delivered by the first source that accepts the password.
  boost::asio::awaitable<UserEmail> primary_auth(std::string username, std::string password);
  // Completes when the first reachable source has handed the user over.
  boost::asio::awaitable<void> primary_auth_with_2fa(std::shared_ptr<RadiusTransporter> transporter,
                                                     AppendMode append_mode);

  const PrimaryAuthenticators& primary_authenticators() const { return primary_authenticators_; }

 protected:
  // The chain: runs `step` on each source in order until one completes. A
  // connection failure is logged and moves on; the last source's connection
  // failure, and any other failure at once, leave the chain unchanged.
  template <typename T>
  boost::asio::awaitable<T> _authenticate_with_backup_template_fn(
      std::function<boost::asio::awaitable<T>(AbstractAuthenticator&)> step);

  Logger log_;
  const PrimaryAuthenticators primary_authenticators_;
};

}  // namespace zolmar
