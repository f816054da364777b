#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <ostream>

#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar::platform::radius::testing {

// Octets from hex text; blanks and line breaks are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == ' ' || c == '\n' || c == '\t') {
      continue;
    } else {
      throw std::invalid_argument("bad hex text");
    }
    if (high < 0) {
      high = digit;
    } else {
      out += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  if (high >= 0)
    throw std::invalid_argument("odd hex text");
  return out;
}

inline std::string to_hex(std::string_view octets) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (char c : octets) {
    out += DIGITS[static_cast<std::uint8_t>(c) >> 4];
    out += DIGITS[static_cast<std::uint8_t>(c) & 0x0f];
  }
  return out;
}

inline std::string attribute(std::uint8_t type, std::string_view value) {
  return std::string{static_cast<char>(type), static_cast<char>(value.size() + 2)} +
         std::string(value);
}

// A datagram with the given attribute octets; the length field is right
// unless `declared` says otherwise.
inline std::string datagram(std::uint8_t code, std::string_view attributes,
                            std::optional<std::size_t> declared = std::nullopt) {
  std::size_t length = declared.value_or(20 + attributes.size());
  std::string out{static_cast<char>(code), 7, static_cast<char>(length >> 8),
                  static_cast<char>(length & 0xff)};
  out += std::string(16, '\x11');
  out += attributes;
  return out;
}

inline const Dictionary& project_dictionary() {
  static const Dictionary dictionary =
      Dictionary::load(std::string(ZOLMAR_SOURCE_DIR) + "/resources/dictionary");
  return dictionary;
}

}  // namespace zolmar::platform::radius::testing

namespace zolmar::platform::radius {
// Lets test failures show values the way a dump does.
inline void PrintTo(const AttributeValue& value, std::ostream* out) {
  *out << value.printed();
}
}  // namespace zolmar::platform::radius
