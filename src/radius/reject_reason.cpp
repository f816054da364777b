/*
 * Gives each reject reason its fixed sentence for the user and tells which reason ignores the
 * server's message switch, as pure functions that keep no state.
 */
#include "radius/reject_reason.hpp"

namespace zolmar {

std::string_view reply_message(RejectReason why) {
  switch (why) {
    case RejectReason::login_failed:
      return "Login failed.";
    case RejectReason::second_factor_denied:
      return "Second factor denied.";
    case RejectReason::second_factor_timed_out:
      return "Second factor timed out.";
    case RejectReason::answered_just_now:
      return "Please wait a few seconds and try again.";
    case RejectReason::too_many_attempts:
      return "Too many attempts, try again later.";
    case RejectReason::service_unavailable:
      return "Service unavailable, try again later.";
    case RejectReason::connection_terminated:
      return "Connection with Zolmar was terminated. Try again later.";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // about a reason that has no case.
  return "Login failed.";
}

bool always_sent(RejectReason why) {
  return why == RejectReason::connection_terminated;
}

}  // namespace zolmar
