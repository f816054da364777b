#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zolmar::platform::net {

// A port written as 1 to 5 decimal digits and at most 65535 (0 included:
// whether 0 may stand is the caller's call); nullopt for anything else.
std::optional<std::uint16_t> parse_port_digits(std::string_view text);

// True for 1 to 65535: a port a connection can go to.
bool is_port_number(std::int64_t value);

}  // namespace zolmar::platform::net
