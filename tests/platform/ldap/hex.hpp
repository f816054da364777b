#pragma once

#include <string>
#include <string_view>

namespace zolmar::platform::ldap::testing {

// "30 0c 02" -> bytes; spaces are ignored.
inline std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ')
      continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      bytes.push_back(static_cast<char>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  return bytes;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    auto octet = static_cast<unsigned char>(c);
    hex += DIGITS[octet >> 4];
    hex += DIGITS[octet & 0x0F];
  }
  return hex;
}

}  // namespace zolmar::platform::ldap::testing
