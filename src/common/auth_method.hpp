#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Second-factor method: e-mail, push notification, or a six-digit one-time
// code (Mobile Passcode).
enum class AuthMethod {
  email,
  push,
  totp,
};

template <>
struct EnumText<AuthMethod> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<AuthMethod, std::string_view>, 3> MEMBERS{{
      {AuthMethod::email, "email"},
      {AuthMethod::push, "push"},
      {AuthMethod::totp, "totp"},
  }};
};

}  // namespace zolmar
