#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Status word inside the result of a service answer: the user awaits an
// administrator's approval, or access is denied. Compared exactly.
enum class TransactionStatus {
  waiting,
  denied,
};

template <>
struct EnumText<TransactionStatus> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = false;
  static constexpr std::array<std::pair<TransactionStatus, std::string_view>, 2> MEMBERS{{
      {TransactionStatus::waiting, "waiting"},
      {TransactionStatus::denied, "denied"},
  }};
};

}  // namespace zolmar
