#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Second-factor method: e-mail, push notification, or a six-digit one-time
// code (Mobile Passcode).
enum class AuthMethod {
  EMAIL,
  PUSH,
  TOTP,
};

template <>
struct EnumText<AuthMethod> {
  static constexpr bool case_insensitive_lookup = true;
  static constexpr std::array<std::pair<AuthMethod, std::string_view>, 3> members{{
      {AuthMethod::EMAIL, "email"},
      {AuthMethod::PUSH, "push"},
      {AuthMethod::TOTP, "totp"},
  }};
};

}  // namespace zolmar
