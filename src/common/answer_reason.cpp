/*
 * Chooses the text a rejected user reads from the reason of the answer, and tells which reason is
 * sent regardless of the reply message setting. Many reasons share a text, so the exact cause
 * cannot be read from the reply. The texts are string literals, so the returned views stay valid
 * for the whole run.
 */
#include "common/answer_reason.hpp"

namespace zolmar {

std::string_view reject_message(AnswerReason why) {
  switch (why) {
    case AnswerReason::second_factor_denied:
    case AnswerReason::code_rejected:
      return "Second factor denied.";
    case AnswerReason::second_factor_timed_out:
      return "Second factor timed out.";
    case AnswerReason::blocked_after_answer:
      return "Please wait a few seconds and try again.";
    case AnswerReason::limit_reached:
      return "Too many attempts, try again later.";
    // Outages and failures of our own read alike, so the user does not learn which part failed.
    case AnswerReason::source_unreachable:
    case AnswerReason::service_unreachable:
    case AnswerReason::service_failure:
    case AnswerReason::store_unavailable:
    case AnswerReason::internal_error:
      return "Service unavailable, try again later.";
    case AnswerReason::connection_terminated:
      return "Connection with Zolmar was terminated. Try again later.";
    case AnswerReason::wrong_password:
    case AnswerReason::unknown_user:
    case AnswerReason::not_in_group:
    case AnswerReason::no_password:
    case AnswerReason::invalid_state:
    // The reasons of the other answers reject nothing; should one ever end
    // in a reject, it says no more than a failed login does.
    case AnswerReason::second_factor_confirmed:
    case AnswerReason::bypassed:
    case AnswerReason::challenge_sent:
    case AnswerReason::forwarded:
      return "Login failed.";
  }
  // Reached only by a value outside the enumeration. Without a default label in the switch,
  // compilers can warn when a new reason has no case.
  return "Login failed.";
}

bool always_sent(AnswerReason why) {
  return why == AnswerReason::connection_terminated;
}

}  // namespace zolmar
