/*
 * Reads port numbers from decimal text and checks the range of ports that can be connected to.
 */
#include "platform/net/port_number.hpp"

#include <algorithm>
#include <limits>

namespace zolmar::platform::net {

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Five digits at most keep this far from overflow: 99999 is computed and then refused. Leading
  // zeros count as digits, so 00080 gives 80.
  std::int64_t value = 0;
  for (char c : text)
    value = value * 10 + (c - '0');
  if (value > std::numeric_limits<std::uint16_t>::max())
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_port_number(std::int64_t value) {
  return value >= 1 && value <= std::numeric_limits<std::uint16_t>::max();
}

}  // namespace zolmar::platform::net
