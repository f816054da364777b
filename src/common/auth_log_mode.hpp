#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// AUTH_LOG: whether the login records go to logs/authentications.log.
enum class AuthLogMode {
  file,
  off,
};

template <>
struct EnumText<AuthLogMode> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<AuthLogMode, std::string_view>, 2> MEMBERS{{
      {AuthLogMode::file, "file"},
      {AuthLogMode::off, "off"},
  }};
};

}  // namespace zolmar
