#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Top-level status word of the second-factor service's JSON answers. Compared
// exactly; there is no lookup by value.
enum class ResponseStatus {
  OK,
  ERROR,
};

template <>
struct EnumText<ResponseStatus> {
  static constexpr bool case_insensitive_lookup = false;
  static constexpr std::array<std::pair<ResponseStatus, std::string_view>, 2> members{{
      {ResponseStatus::OK, "OK"},
      {ResponseStatus::ERROR, "ERROR"},
  }};
};

}  // namespace zolmar
