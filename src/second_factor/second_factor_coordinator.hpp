#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/append_mode.hpp"
#include "common/user_email.hpp"

namespace zolmar {

class RadiusTransporter;

// What the handlers ask of a server's second-factor coordinator. All calls
// come on the loop thread.
class SecondFactorCoordinator {
 public:
  virtual ~SecondFactorCoordinator() = default;

  // Runs the second factor for the request's user and answers the request
  // later through its transporter. Completes once the second factor has been
  // started (or the request answered or attached to a pending one).
  virtual boost::asio::awaitable<void> authenticate(UserEmail user_email,
                                                    std::shared_ptr<RadiusTransporter> transporter,
                                                    AppendMode append_mode) = 0;

  // How long, in whole seconds, the user must still wait because a second
  // factor for this user name is under way; 0 or less when none is.
  virtual std::chrono::seconds can_start_2fa_in(const std::string& username) = 0;

  // Closes the events connection; safe to repeat.
  virtual void disconnect() = 0;
};

}  // namespace zolmar
