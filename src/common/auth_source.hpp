#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Type of an auth-source section, read from the part of the section's name
// before its first "_" ("LDAP_2" is an LDAP section).
enum class AuthSource {
  radius,
  ldap,
};

template <>
struct EnumText<AuthSource> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<AuthSource, std::string_view>, 2> MEMBERS{{
      {AuthSource::radius, "RADIUS"},
      {AuthSource::ldap, "LDAP"},
  }};
};

}  // namespace zolmar
