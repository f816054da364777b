#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/append_mode.hpp"
#include "second_factor/second_factor_coordinator.hpp"

namespace zolmar {

class RadiusTransporter;

// A primary source: verifies a user's password. Both operations run on the
// loop thread and fail with a PrimaryAuthException (an expected refusal,
// already logged by the source), a connection failure (see
// is_connection_failure), or any other error.
class AbstractAuthenticator {
 public:
  virtual ~AbstractAuthenticator() = default;

  // Verifies the password and gives the user's e-mail.
  virtual boost::asio::awaitable<UserEmail> authenticate(std::string username,
                                                         std::string password) = 0;

  // Verifies the request's user with the append mode's password and, on
  // success, hands the user to the second-factor coordinator. A source may
  // instead answer the request itself (an upstream server that is forwarded
  // to).
  virtual boost::asio::awaitable<void> authenticate_with_2fa(
      std::shared_ptr<RadiusTransporter> transporter, AppendMode append_mode) = 0;

  // Whether authenticate_with_2fa hands the received request on whole, so
  // that the source behind it judges whatever the request carries (a
  // CHAP-Password, the answer to its own challenge), instead of checking a
  // password.
  virtual bool forwards_requests() const { return false; }
};

}  // namespace zolmar
