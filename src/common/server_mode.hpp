#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Mode of one listener (server): password and second factor in one request,
// a two-step login with Access-Challenge, or the second factor only.
enum class ServerMode {
  standard,
  challenge,
  no_cred,
};

template <>
struct EnumText<ServerMode> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<ServerMode, std::string_view>, 3> MEMBERS{{
      {ServerMode::standard, "standard"},
      {ServerMode::challenge, "challenge"},
      {ServerMode::no_cred, "nocred"},
  }};
};

}  // namespace zolmar
