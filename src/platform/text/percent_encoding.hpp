#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolmar::platform::text {

// Every octet but the unreserved characters of a URL (ASCII letters, digits
// and "-._~") as %XX with upper-case digits, so the result fits any part of
// a URL.
std::string percent_encoded(std::string_view text);

// Each %XX (either case) back to its octet, everything else as it is; none
// when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view text);

}  // namespace zolmar::platform::text
