#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Security of an LDAP connection: none, a StartTLS upgrade, or TLS from the
// first byte.
enum class TransportType {
  PLAIN,
  START_TLS,
  SSL,
};

template <>
struct EnumText<TransportType> {
  static constexpr bool case_insensitive_lookup = true;
  static constexpr std::array<std::pair<TransportType, std::string_view>, 3> members{{
      {TransportType::PLAIN, "plain"},
      {TransportType::START_TLS, "starttls"},
      {TransportType::SSL, "ssl"},
  }};
};

}  // namespace zolmar
