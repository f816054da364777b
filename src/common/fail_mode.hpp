#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Answer when the second-factor service cannot be reached: accept on the first
// factor alone, or reject.
enum class FailMode {
  BYPASS,
  DENY,
};

template <>
struct EnumText<FailMode> {
  static constexpr bool case_insensitive_lookup = true;
  static constexpr std::array<std::pair<FailMode, std::string_view>, 2> members{{
      {FailMode::BYPASS, "bypass"},
      {FailMode::DENY, "deny"},
  }};
};

}  // namespace zolmar
