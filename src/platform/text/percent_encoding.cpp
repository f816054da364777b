/*
 * Encodes and decodes URL text octet by octet, so a multi-byte UTF-8 character becomes several %XX
 * groups.
 */
#include "platform/text/percent_encoding.hpp"

#include <cstdint>

#include "platform/text/hex.hpp"

namespace zolmar::platform::text {
namespace {

// Explicit ASCII ranges do not depend on the locale, and they reject octets above 0x7f whether
// char is signed or not.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      out += '%';
      append_hex(out, static_cast<std::uint8_t>(c), HexCase::upper);
    }
  }
  return out;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Needs the '%' and two more characters, so a text ending in "%4" is refused before text[i +
    // 2] is read.
    if (text.size() - i < 3)
      return std::nullopt;
    const auto octet = hex_octet(text[i + 1], text[i + 2]);
    if (!octet)
      return std::nullopt;
    out += static_cast<char>(*octet);
    // The loop's own ++i passes the third character. Decoded output is not scanned again: "%2541"
    // gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace zolmar::platform::text
