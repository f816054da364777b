/*
 * Maps each refusal of the primary stage to the reason for the Access-Reject. Both
 * directory-search refusals give unknown_user, so a missing entry and an ambiguous one look alike
 * in the answer.
 */
#include "common/primary_refusal.hpp"

namespace zolmar {

AnswerReason answer_reason(PrimaryRefusal refusal) {
  switch (refusal) {
    case PrimaryRefusal::invalid_credentials:
      return AnswerReason::wrong_password;
    case PrimaryRefusal::result_not_found:
    case PrimaryRefusal::invalid_search_result:
      return AnswerReason::unknown_user;
    case PrimaryRefusal::not_in_group:
      return AnswerReason::not_in_group;
    case PrimaryRefusal::check_refused:
      return AnswerReason::no_password;
    case PrimaryRefusal::check_limit_reached:
      return AnswerReason::limit_reached;
  }
  return AnswerReason::wrong_password;
}

}  // namespace zolmar
