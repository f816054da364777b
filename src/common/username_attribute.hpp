#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Default LDAP attribute names: the user-name attribute and the e-mail
// attribute.
enum class UsernameAttribute {
  SAM_ACCOUNT_NAME,
  MAIL,
};

template <>
struct EnumText<UsernameAttribute> {
  static constexpr bool case_insensitive_lookup = true;
  static constexpr std::array<std::pair<UsernameAttribute, std::string_view>, 2> members{{
      {UsernameAttribute::SAM_ACCOUNT_NAME, "sAMAccountName"},
      {UsernameAttribute::MAIL, "mail"},
  }};
};

}  // namespace zolmar
