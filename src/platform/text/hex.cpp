/*
 * Converts octets to hexadecimal digits through two digit tables and back through digit_value,
 * with append_hex as the single place where an octet is split.
 */
#include "platform/text/hex.hpp"

namespace zolmar::platform::text {
namespace {

constexpr char LOWER_DIGITS[] = "0123456789abcdef";
constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

std::optional<std::uint8_t> digit_value(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

void append_hex(std::string& out, std::uint8_t octet, HexCase letters) {
  const char* digits = letters == HexCase::upper ? UPPER_DIGITS : LOWER_DIGITS;
  // The high half goes first: 0xaf gives index 10, then 15, so "af" in lower case.
  out += digits[octet >> 4];
  out += digits[octet & 0x0f];
}

std::string hex(std::span<const std::uint8_t> octets, HexCase letters) {
  std::string out;
  out.reserve(octets.size() * 2);
  for (std::uint8_t octet : octets)
    append_hex(out, octet, letters);
  return out;
}

std::optional<std::uint8_t> hex_octet(char high, char low) {
  const auto h = digit_value(high);
  const auto l = digit_value(low);
  if (!h || !l)
    return std::nullopt;
  // The shift binds tighter than the or: 'a' and 'f' give 10 * 16 + 15 = 175. Each digit is at
  // most 15, so the result fits an octet.
  return static_cast<std::uint8_t>(*h << 4 | *l);
}

}  // namespace zolmar::platform::text
