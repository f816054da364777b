/*
 * Writes control octets, and high octets where the escaping or malformed UTF-8 calls for it, as
 * backslash escapes, with one_line as a shortcut that copies plain ASCII text directly.
 */
#include "platform/text/escape.hpp"

#include <algorithm>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace zolmar::platform::text {
namespace {

bool is_control(std::uint8_t octet) {
  return octet < 0x20 || octet == 0x7f;
}

}  // namespace

void append_hex_escape(std::string& out, std::uint8_t octet) {
  out += "\\x";
  append_hex(out, octet);
}

void append_escaped(std::string& out, std::string_view text, Escaping escaping) {
  // Decided once for the whole text, so one malformed sequence has every high octet escaped: the
  // octets c3 a9 ff come out as \xc3\xa9\xff, although c3 a9 alone would be kept.
  const bool keep_high = escaping.keep_utf8 && is_valid_utf8(text);
  for (char c : text) {
    const auto octet = static_cast<std::uint8_t>(c);
    if (escaping.single_quoted && (c == '\\' || c == '\'')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(octet) || (octet >= 0x80 && !keep_high)) {
      append_hex_escape(out, octet);
    } else {
      out += c;
    }
  }
}

std::string one_line(std::string_view text) {
  // High octets count as not plain here, because only append_escaped checks whether they form
  // valid UTF-8.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto octet = static_cast<std::uint8_t>(c);
    return is_control(octet) || octet >= 0x80;
  });
  if (plain)
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

}  // namespace zolmar::platform::text
