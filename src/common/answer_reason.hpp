#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Why a request got the answer it got, set where the answer is decided and
// carried with it to the transporter, the metrics and the login records. An
// Access-Reject's Reply-Message is derived from it: a short fixed set of
// texts that say what the user can do about it and never more, so a wrong
// password and an unknown user read alike.
enum class AnswerReason {
  // Access-Accept: the user confirmed the second factor (push, code, or the
  // service's check of a confirmed transaction).
  second_factor_confirmed,
  // Access-Accept: the service let the user in without a second factor.
  bypassed,
  // Access-Challenge: the password was right and a State was issued.
  challenge_sent,
  // The source refused the password (or the upstream server refused it).
  wrong_password,
  // The directory has no single entry for the user name (none, or several),
  // or the request names no user.
  unknown_user,
  // The user is found but is not a member of the required group.
  not_in_group,
  // The request carries no password a source could check.
  no_password,
  // No primary source could be reached.
  source_unreachable,
  // The user denied the push, or the service denies the user.
  second_factor_denied,
  // No answer to the second factor in time, or the transaction expired.
  second_factor_timed_out,
  // The user typed a wrong passcode.
  code_rejected,
  // The second-factor service cannot be reached: Access-Accept or
  // Access-Reject as the fail mode says.
  service_unreachable,
  // The service answered with an error, or its answer could not be trusted.
  service_failure,
  // A cap on what the server holds at once is reached.
  limit_reached,
  // The user got an answer a moment ago, or another login of the user is
  // under way from elsewhere.
  blocked_after_answer,
  // A challenge answer whose State is not live.
  invalid_state,
  // The shared state store cannot be reached.
  store_unavailable,
  // An upstream server's answer, passed on as it came.
  forwarded,
  // The events connection closed under a pending second factor. Its text
  // was sent before the others existed and is sent whatever REPLY_MESSAGES
  // says.
  connection_terminated,
  // A failure of our own: never the fail mode, never an Access-Accept.
  internal_error,
};

template <>
struct EnumText<AnswerReason> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = false;
  static constexpr std::array<std::pair<AnswerReason, std::string_view>, 20> MEMBERS{{
      {AnswerReason::second_factor_confirmed, "second_factor_confirmed"},
      {AnswerReason::bypassed, "bypassed"},
      {AnswerReason::challenge_sent, "challenge_sent"},
      {AnswerReason::wrong_password, "wrong_password"},
      {AnswerReason::unknown_user, "unknown_user"},
      {AnswerReason::not_in_group, "not_in_group"},
      {AnswerReason::no_password, "no_password"},
      {AnswerReason::source_unreachable, "source_unreachable"},
      {AnswerReason::second_factor_denied, "second_factor_denied"},
      {AnswerReason::second_factor_timed_out, "second_factor_timed_out"},
      {AnswerReason::code_rejected, "code_rejected"},
      {AnswerReason::service_unreachable, "service_unreachable"},
      {AnswerReason::service_failure, "service_failure"},
      {AnswerReason::limit_reached, "limit_reached"},
      {AnswerReason::blocked_after_answer, "blocked_after_answer"},
      {AnswerReason::invalid_state, "invalid_state"},
      {AnswerReason::store_unavailable, "store_unavailable"},
      {AnswerReason::forwarded, "forwarded"},
      {AnswerReason::connection_terminated, "connection_terminated"},
      {AnswerReason::internal_error, "internal_error"},
  }};
};

// The Reply-Message of an Access-Reject given for `why`.
std::string_view reject_message(AnswerReason why);

// Whether the text goes out even with REPLY_MESSAGES off.
bool always_sent(AnswerReason why);

}  // namespace zolmar
