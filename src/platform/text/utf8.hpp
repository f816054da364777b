#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zolmar::platform::text {

// Decodes the UTF-8 sequence that starts at octets[at] and moves `at` past it.
// Nothing when the sequence is not well-formed (an overlong form, a
// surrogate, a point above U+10FFFF, a cut-off or stray continuation byte);
// `at` is then left where it was. `at` must be inside `octets`.
std::optional<char32_t> next_code_point(std::string_view octets, std::size_t& at);

// Whether the octets are well-formed UTF-8 in the sense of next_code_point.
bool is_valid_utf8(std::string_view octets);

}  // namespace zolmar::platform::text
