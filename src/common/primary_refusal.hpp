#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/answer_reason.hpp"
#include "common/string_enum.hpp"
#include "platform/outcome.hpp"

namespace zolmar {

// Expected refusals of the primary stage, carried as values: the source (or
// the handler's check) that gives one has already logged the reason, and the
// handler answers Access-Reject without a further line. Each goes by the name
// of its error kind.
enum class PrimaryRefusal {
  // The password is empty or wrong, or the upstream server did not accept.
  invalid_credentials,
  // The directory search found no entry for the user.
  result_not_found,
  // The directory search found more than one entry.
  invalid_search_result,
  // The directory holds the user, but not as a member of SECURITY_GROUP_DN.
  not_in_group,
  // The request carries nothing a source could verify.
  check_refused,
  // Every place in the primary-source stage is taken: the user is told to
  // try later, not that the login failed.
  check_limit_reached,
};

template <>
struct EnumText<PrimaryRefusal> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = false;
  static constexpr std::array<std::pair<PrimaryRefusal, std::string_view>, 6> MEMBERS{{
      {PrimaryRefusal::invalid_credentials, "InvalidCredentialsException"},
      {PrimaryRefusal::result_not_found, "ResultNotFoundException"},
      {PrimaryRefusal::invalid_search_result, "InvalidSearchResultException"},
      {PrimaryRefusal::not_in_group, "UserNotInGroupException"},
      {PrimaryRefusal::check_refused, "PrimaryCheckRefused"},
      {PrimaryRefusal::check_limit_reached, "PrimaryCheckLimitReached"},
  }};
};

// The reason of the Access-Reject a refusal is answered with.
AnswerReason answer_reason(PrimaryRefusal refusal);

// What a step of the primary stage gives: its value, or the refusal.
template <typename T>
using PrimaryOutcome = platform::Outcome<T, PrimaryRefusal>;

}  // namespace zolmar
