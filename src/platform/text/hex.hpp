#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zolmar::platform::text {

enum class HexCase { lower, upper };

// Appends the two hexadecimal digits of `octet`.
void append_hex(std::string& out, std::uint8_t octet, HexCase letters = HexCase::lower);

// Every octet as two hexadecimal digits, in order.
std::string hex(std::span<const std::uint8_t> octets, HexCase letters = HexCase::lower);

// The octet that two hexadecimal digits (either case) stand for; none when
// either character is not a hexadecimal digit.
std::optional<std::uint8_t> hex_octet(char high, char low);

}  // namespace zolmar::platform::text
