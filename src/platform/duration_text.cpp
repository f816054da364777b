/*
 * Writes milliseconds as seconds, dropping trailing zeros.
 */
#include "platform/duration_text.hpp"

namespace zolmar::platform {

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: 2050 ms gives "1050", then "050", then "05", so "2.05
    // seconds".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0')
      fraction.pop_back();
    text += "." + fraction;
  }
  return text + (ms == 1000 ? " second" : " seconds");
}

}  // namespace zolmar::platform
