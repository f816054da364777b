#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/string_enum.hpp"

namespace zolmar {

// Security of an LDAP connection: none, a StartTLS upgrade, or TLS from the
// first byte.
enum class TransportType {
  plain,
  start_tls,
  ssl,
};

template <>
struct EnumText<TransportType> {
  static constexpr bool CASE_INSENSITIVE_LOOKUP = true;
  static constexpr std::array<std::pair<TransportType, std::string_view>, 3> MEMBERS{{
      {TransportType::plain, "plain"},
      {TransportType::start_tls, "starttls"},
      {TransportType::ssl, "ssl"},
  }};
};

}  // namespace zolmar
