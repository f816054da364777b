#include "platform/text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace zolmar::platform::text {

bool is_valid_utf8(std::string_view octets) {
  std::size_t i = 0;
  const std::size_t n = octets.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(octets[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code_point = 0;
    std::uint32_t minimum = 0;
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
      return false;
    }
    if (n - i - 1 < extra)
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(octets[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      code_point = (code_point << 6) | (next & 0x3f);
    }
    if (code_point < minimum || code_point > 0x10ffff)
      return false;
    if (code_point >= 0xd800 && code_point <= 0xdfff)
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace zolmar::platform::text
