#pragma once

#include <string>

#include "platform/named_error.hpp"

namespace zolmar::platform::ldap {

// Root of the LDAP client's error kinds.
using LdapError = NamedErrorOf<"LdapError">;

// Bytes from the server that are not a well-formed LDAP message (bad BER,
// a length running past the data, a message over the size cap, an answer of
// the wrong shape). The connection is dropped when this happens.
using LdapProtocolError = NamedErrorOf<"LdapProtocolError", LdapError>;

// A filter text that is not a valid RFC 4515 filter.
using LdapFilterError = NamedErrorOf<"LdapFilterError", LdapError>;

// The server answered an operation with a result code other than success.
class LdapResultError : public NamedErrorOf<"LdapResultError", LdapError> {
 public:
  LdapResultError(int result_code, std::string diagnostic_message);
  int result_code() const noexcept { return result_code_; }
  const std::string& diagnostic_message() const noexcept { return diagnostic_message_; }

 private:
  int result_code_;
  std::string diagnostic_message_;
};

// The server accepted the connection but did not answer an operation in time.
using LdapTimeoutError = NamedErrorOf<"LdapTimeoutError", LdapError>;

// Putting TLS in place failed: StartTLS refused, handshake failed or the
// server certificate did not verify. Nothing is sent on such a connection.
class LdapTlsError : public NamedErrorOf<"LdapTlsError", LdapError> {
 public:
  explicit LdapTlsError(const std::string& message, bool certificate_rejected = false)
      : NamedErrorOf(message), certificate_rejected_(certificate_rejected) {}
  // The server's certificate (or its name) did not verify.
  bool certificate_rejected() const noexcept { return certificate_rejected_; }

 private:
  bool certificate_rejected_;
};

// The connection was closed, by us or by the server, or a read or write on it
// failed.
using LdapConnectionClosedError = NamedErrorOf<"LdapConnectionClosedError", LdapError>;

// A simple bind with a name and an empty password is an unauthenticated bind
// (RFC 4513 5.1.2) that many servers answer with success without checking
// anything; the client refuses to send one.
using LdapEmptyPasswordError = NamedErrorOf<"LdapEmptyPasswordError", LdapError>;

// The text of a result code: "invalidCredentials (49)".
std::string result_code_text(int result_code);

}  // namespace zolmar::platform::ldap
