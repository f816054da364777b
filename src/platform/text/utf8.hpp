#pragma once

#include <string_view>

namespace zolmar::platform::text {

// Whether the octets are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view octets);

}  // namespace zolmar::platform::text
