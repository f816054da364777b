#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Mode of one listener (server): password and second factor in one request,
// a two-step login with Access-Challenge, or the second factor only.
enum class ServerMode {
  STANDARD,
  CHALLENGE,
  NO_CRED,
};

template <>
struct EnumText<ServerMode> {
  static constexpr bool case_insensitive_lookup = true;
  static constexpr std::array<std::pair<ServerMode, std::string_view>, 3> members{{
      {ServerMode::STANDARD, "standard"},
      {ServerMode::CHALLENGE, "challenge"},
      {ServerMode::NO_CRED, "nocred"},
  }};
};

}  // namespace zolmar
