#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Top-level status word of the second-factor service's JSON answers. Compared
// exactly; there is no lookup by value.
enum class ResponseStatus {
  ok,
  error,
};

template <>
struct EnumText<ResponseStatus> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = false;
  static constexpr std::array<std::pair<ResponseStatus, std::string_view>, 2> MEMBERS{{
      {ResponseStatus::ok, "OK"},
      {ResponseStatus::error, "ERROR"},
  }};
};

}  // namespace zolmar
