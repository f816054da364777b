#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolmar::platform::radius {

// Whether the octets are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view octets);

// Appends `octet` as "\xNN" (lower-case hex), the escape of dumps and logs.
void append_hex_escape(std::string& out, std::uint8_t octet);

}  // namespace zolmar::platform::radius
