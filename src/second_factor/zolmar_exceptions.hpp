#pragma once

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
using ZolmarApiException = platform::NamedErrorOf<"ZolmarApiException", ZolmarException>;

class ZolmarUserBypassedException
    : public platform::NamedErrorOf<"ZolmarUserBypassedException", ZolmarException> {
 public:
  ZolmarUserBypassedException() : NamedErrorOf("User bypassed.") {}
};

class ZolmarTransactionExpiredException
    : public platform::NamedErrorOf<"ZolmarTransactionExpiredException", ZolmarException> {
 public:
  ZolmarTransactionExpiredException() : NamedErrorOf("Transaction expired.") {}
};

using ZolmarMissingFieldException =
    platform::NamedErrorOf<"ZolmarMissingFieldException", ZolmarException>;

// Names the service's "SendPushException"; never raised itself: that report
// is raised as ZolmarApiException so the configured-order fallback moves on.
using ZolmarSendPushException = platform::NamedErrorOf<"ZolmarSendPushException", ZolmarException>;

class ZolmarUserDeniedException
    : public platform::NamedErrorOf<"ZolmarUserDeniedException", ZolmarException> {
 public:
  ZolmarUserDeniedException() : NamedErrorOf("Access denied.") {}
};

class ZolmarUserNotApprovedException
    : public platform::NamedErrorOf<"ZolmarUserNotApprovedException", ZolmarException> {
 public:
  ZolmarUserNotApprovedException() : NamedErrorOf("User not approved by admin.") {}
};

using ZolmarAuthenticationMethodNotAllowedException =
    platform::NamedErrorOf<"ZolmarAuthenticationMethodNotAllowedException", ZolmarException>;

class ZolmarUnsupportedAuthenticationMethodException
    : public platform::NamedErrorOf<"ZolmarUnsupportedAuthenticationMethodException",
                                    ZolmarException> {
 public:
  explicit ZolmarUnsupportedAuthenticationMethodException(std::string_view method)
      : NamedErrorOf("Unsupported authentication method: " + std::string(method) +
                     ". Available methods: push, email, totp") {}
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
using JsonDecodeError = platform::NamedErrorOf<"JsonDecodeError">;

// A member the client reads is missing from the answer or of another kind.
using AnswerMemberError = platform::NamedErrorOf<"AnswerMemberError">;

}  // namespace zolmar
