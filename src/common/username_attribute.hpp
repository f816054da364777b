#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Default LDAP attribute names: the user-name attribute and the e-mail
// attribute.
enum class UsernameAttribute {
  sam_account_name,
  mail,
};

template <>
struct EnumText<UsernameAttribute> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<UsernameAttribute, std::string_view>, 2> MEMBERS{{
      {UsernameAttribute::sam_account_name, "sAMAccountName"},
      {UsernameAttribute::mail, "mail"},
  }};
};

}  // namespace zolmar
