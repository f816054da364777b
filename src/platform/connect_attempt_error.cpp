/*
 * Turns failed connection attempts into typed errors. A system error code is first sorted into a
 * reason by its category and value, and that reason later selects the name kind() reports.
 * Timeouts of our own skip the sorting, since no system code exists for them.
 */
#include "platform/connect_attempt_error.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <sstream>

namespace zolmar::platform {

std::string_view ConnectAttemptError::kind() const noexcept {
  switch (reason_) {
    case ConnectFailure::loop_timeout:
      return "ConnectTimeoutError";
    case ConnectFailure::tcp_timeout:
      return "TCPTimedOutError";
    case ConnectFailure::refused:
      return "ConnectionRefusedError";
    case ConnectFailure::resolve:
      return "DNSLookupError";
    case ConnectFailure::other:
      break;
  }
  return "ConnectError";
}

ConnectFailure classify_connect_error(const boost::system::error_code& code) {
  // Resolver errors are known by category alone, whatever their value.
  if (code.category() == boost::asio::error::get_netdb_category() ||
      code.category() == boost::asio::error::get_addrinfo_category()) {
    return ConnectFailure::resolve;
  }
  // Error numbers mean something only within their category, so the errno constants are compared
  // just for these two, which both carry errno values on POSIX.
  if (code.category() == boost::system::system_category() ||
      code.category() == boost::system::generic_category()) {
    if (code.value() == ETIMEDOUT)
      return ConnectFailure::tcp_timeout;
    if (code.value() == ECONNREFUSED)
      return ConnectFailure::refused;
  }
  return ConnectFailure::other;
}

ConnectAttemptError make_connect_attempt_error(const boost::system::error_code& code,
                                               std::string_view host, std::uint16_t port) {
  std::ostringstream text;
  text << code.message() << " (" << host << ':' << port << ')';
  return ConnectAttemptError(classify_connect_error(code), text.str(), code);
}

ConnectAttemptError make_connect_timeout_error(std::string_view host, std::uint16_t port,
                                               std::chrono::duration<double> timeout) {
  std::ostringstream text;
  // The count is in fractional seconds: a caller's 1500 ms converts to 1.5 and prints as such.
  text << "Connection to " << host << ':' << port << " was not made within " << timeout.count()
       << " seconds";
  return ConnectAttemptError(ConnectFailure::loop_timeout, text.str());
}

bool is_connect_attempt_error(const std::exception& error) {
  return dynamic_cast<const ConnectAttemptError*>(&error) != nullptr;
}

}  // namespace zolmar::platform
