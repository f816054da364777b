#pragma once

#include <string_view>

namespace zolmar {

// Why a request is answered Access-Reject, decided where the reject is
// decided and carried to the transporter, which turns it into the
// Reply-Message the user sees. The texts form a short fixed set: they say
// what the user can do about it and never more, so a wrong password and an
// unknown user read alike.
enum class RejectReason {
  // A wrong password, an unknown user, a request without a password, a
  // challenge State that is not live.
  login_failed,
  // The user denied the push, typed a wrong passcode, or the service denies
  // the user.
  second_factor_denied,
  // No answer to the second factor in time, or the service's transaction
  // expired.
  second_factor_timed_out,
  // The user got an answer a moment ago, or another login of the user is
  // under way from elsewhere.
  answered_just_now,
  // A cap on what the server holds at once is reached.
  too_many_attempts,
  // A primary source, the service or the state store cannot be reached, or
  // a failure of our own.
  service_unavailable,
  // The events connection closed under a pending second factor. Its text
  // was sent before the others existed and is sent whatever REPLY_MESSAGES
  // says.
  connection_terminated,
};

// The Reply-Message of a reject for `why`.
std::string_view reply_message(RejectReason why);

// Whether the text goes out even with REPLY_MESSAGES off.
bool always_sent(RejectReason why);

}  // namespace zolmar
