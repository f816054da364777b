/*
 * Turns text into a single line by escaping it byte by byte, while text of plain printable ASCII
 * is returned as a straight copy.
 */
#include "logging/log_text.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/radius/utf8.hpp"

namespace zolmar {
namespace {

bool is_control(std::uint8_t octet) {
  return octet < 0x20 || octet == 0x7f;
}

}  // namespace

std::string one_line(std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto octet = static_cast<std::uint8_t>(c);
    return is_control(octet) || octet >= 0x80;
  });
  if (plain)
    return std::string(text);
  const bool utf8 = platform::radius::is_valid_utf8(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    const auto octet = static_cast<std::uint8_t>(c);
    // These three are control characters too, so they must be tested before is_control, which
    // would write them as hex escapes.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(octet) || (octet >= 0x80 && !utf8)) {
      platform::radius::append_hex_escape(out, octet);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zolmar
