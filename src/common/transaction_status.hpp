#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Status word inside the result of a service answer: the user awaits an
// administrator's approval, or access is denied. Compared exactly.
enum class TransactionStatus {
  WAITING,
  DENIED,
};

template <>
struct EnumText<TransactionStatus> {
  static constexpr bool case_insensitive_lookup = false;
  static constexpr std::array<std::pair<TransactionStatus, std::string_view>, 2> members{{
      {TransactionStatus::WAITING, "waiting"},
      {TransactionStatus::DENIED, "denied"},
  }};
};

}  // namespace zolmar
