#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// The kind of answer a request got, as the login records and their
// destinations name it.
enum class AnswerResult {
  accept,
  reject,
  challenge,
};

template <>
struct EnumText<AnswerResult> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = false;
  static constexpr std::array<std::pair<AnswerResult, std::string_view>, 3> MEMBERS{{
      {AnswerResult::accept, "accept"},
      {AnswerResult::reject, "reject"},
      {AnswerResult::challenge, "challenge"},
  }};
};

}  // namespace zolmar
