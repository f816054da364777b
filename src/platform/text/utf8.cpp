/*
 * Decodes UTF-8 one sequence at a time, and validates a text by decoding until its end or the
 * first refusal.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>

namespace zolmar::platform::text {

std::optional<char32_t> next_code_point(std::string_view octets, std::size_t& at) {
  const auto lead = static_cast<std::uint8_t>(octets[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t extra = 0;
  char32_t code_point = 0;
  // The smallest code point that needs this many octets. A lower result is an overlong form: c0 af
  // decodes to 0x2f, below 0x80, and is refused.
  char32_t minimum = 0;
  if ((lead & 0xe0) == 0xc0) {
    extra = 1;
    code_point = lead & 0x1f;
    minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    extra = 2;
    code_point = lead & 0x0f;
    minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    extra = 3;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    // Continuation octets (0x80 to 0xbf) and those from 0xf8 up cannot start a sequence.
    return std::nullopt;
  }
  // Checked before the loop, so octets[at + k] stays in range. With `at` inside the text the
  // subtraction cannot wrap.
  if (octets.size() - at - 1 < extra)
    return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<std::uint8_t>(octets[at + k]);
    if ((next & 0xc0) != 0x80)
      return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff)
    return std::nullopt;
  if (code_point >= 0xd800 && code_point <= 0xdfff)
    return std::nullopt;
  at += extra + 1;
  return code_point;
}

bool is_valid_utf8(std::string_view octets) {
  std::size_t at = 0;
  while (at < octets.size()) {
    if (!next_code_point(octets, at))
      return false;
  }
  return true;
}

}  // namespace zolmar::platform::text
