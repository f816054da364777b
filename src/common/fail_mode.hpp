#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Answer when the second-factor service cannot be reached: accept on the first
// factor alone, or reject.
enum class FailMode {
  bypass,
  deny,
};

template <>
struct EnumText<FailMode> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<FailMode, std::string_view>, 2> MEMBERS{{
      {FailMode::bypass, "bypass"},
      {FailMode::deny, "deny"},
  }};
};

}  // namespace zolmar
