#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exceptions.hpp"
#include "platform/named_error.hpp"
#include "platform/transport_failure.hpp"

namespace zolmar {

// The service error family: what the second-factor service's answers mean
// for the caller. Each kind's name is fixed; it reaches the log through
// message_with_class_name().

// HTTP 500, a top-level status other than "OK", or a push that could not be
// sent ("SendPushException" from the service).
class ZolmarApiException : public ZolmarException {
 public:
  using ZolmarException::ZolmarException;
  std::string_view kind() const noexcept override { return "ZolmarApiException"; }
};

class ZolmarUserBypassedException : public ZolmarException {
 public:
  ZolmarUserBypassedException() : ZolmarException("User bypassed.") {}
  std::string_view kind() const noexcept override { return "ZolmarUserBypassedException"; }
};

class ZolmarTransactionExpiredException : public ZolmarException {
 public:
  ZolmarTransactionExpiredException() : ZolmarException("Transaction expired.") {}
  std::string_view kind() const noexcept override { return "ZolmarTransactionExpiredException"; }
};

class ZolmarMissingFieldException : public ZolmarException {
 public:
  using ZolmarException::ZolmarException;
  std::string_view kind() const noexcept override { return "ZolmarMissingFieldException"; }
};

// Names the service's "SendPushException"; never raised itself: that report
// is raised as ZolmarApiException so the configured-order fallback moves on.
class ZolmarSendPushException : public ZolmarException {
 public:
  using ZolmarException::ZolmarException;
  std::string_view kind() const noexcept override { return "ZolmarSendPushException"; }
};

class ZolmarUserDeniedException : public ZolmarException {
 public:
  ZolmarUserDeniedException() : ZolmarException("Access denied.") {}
  std::string_view kind() const noexcept override { return "ZolmarUserDeniedException"; }
};

class ZolmarUserNotApprovedException : public ZolmarException {
 public:
  ZolmarUserNotApprovedException() : ZolmarException("User not approved by admin.") {}
  std::string_view kind() const noexcept override { return "ZolmarUserNotApprovedException"; }
};

class ZolmarAuthenticationMethodNotAllowedException : public ZolmarException {
 public:
  using ZolmarException::ZolmarException;
  std::string_view kind() const noexcept override {
    return "ZolmarAuthenticationMethodNotAllowedException";
  }
};

class ZolmarUnsupportedAuthenticationMethodException : public ZolmarException {
 public:
  explicit ZolmarUnsupportedAuthenticationMethodException(std::string_view method)
      : ZolmarException("Unsupported authentication method: " + std::string(method) +
                        ". Available methods: push, email, totp") {}
  std::string_view kind() const noexcept override {
    return "ZolmarUnsupportedAuthenticationMethodException";
  }
};

// A service call that got no answer. reason() says why; only `unreachable`
// means that the service could not be reached.
class ZolmarConnectionError : public ConnectionError, public platform::TransportFailureReason {
 public:
  ZolmarConnectionError(platform::TransportFailure reason, const std::string& message)
      : ConnectionError(message), TransportFailureReason(reason) {}
};

// Answers that cannot be read at all. These are not service errors and not
// connection failures, so the fail mode does not apply to them.

// The answer body is not JSON; carries the JSON reader's own description.
class JsonDecodeError : public std::runtime_error, public platform::NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view kind() const noexcept override { return "JsonDecodeError"; }
};

// A member the client reads is missing from the answer or of another kind.
class AnswerMemberError : public std::runtime_error, public platform::NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view kind() const noexcept override { return "AnswerMemberError"; }
};

}  // namespace zolmar
