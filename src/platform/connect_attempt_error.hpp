#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/named_error.hpp"

namespace zolmar::platform {

// Why a connection attempt failed.
enum class ConnectFailure {
  loop_timeout,  // our own time limit ran out before the connection was made
  tcp_timeout,   // the operating system gave up (ETIMEDOUT)
  refused,       // nobody listens there (ECONNREFUSED)
  resolve,       // the host name did not resolve
  other,         // unreachable network or host, and everything else
};

// A failed connection attempt. With ConnectionError it forms the
// connection-failure category: code that tries several servers moves on to
// the next one on either.
class ConnectAttemptError : public std::runtime_error, public NamedError {
 public:
  ConnectAttemptError(ConnectFailure reason, const std::string& message,
                      boost::system::error_code code = {})
      : std::runtime_error(message), reason_(reason), code_(code) {}

  ConnectFailure reason() const noexcept { return reason_; }
  // The operating system's error; empty for kLoopTimeout.
  const boost::system::error_code& code() const noexcept { return code_; }

  // "ConnectTimeoutError", "TCPTimedOutError", "ConnectionRefusedError",
  // "DNSLookupError" or "ConnectError".
  std::string_view kind() const noexcept override;

 private:
  ConnectFailure reason_;
  boost::system::error_code code_;
};

// The reason an operating-system error stands for.
ConnectFailure classify_connect_error(const boost::system::error_code& code);

// The error for a failed attempt at host:port; the text is the system's
// message followed by " (host:port)".
ConnectAttemptError make_connect_attempt_error(const boost::system::error_code& code,
                                               std::string_view host, std::uint16_t port);

// The error for an attempt that ran past its time limit.
ConnectAttemptError make_connect_timeout_error(std::string_view host, std::uint16_t port,
                                               std::chrono::duration<double> timeout);

// True for failures of connection attempts (ConnectAttemptError).
bool is_connect_attempt_error(const std::exception& error);

}  // namespace zolmar::platform
