#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace zolmar {

// The body text of a service request, the exact bytes that are signed and
// sent: one line, members in insertion order, ", " between members and ": "
// between name and value; quotation mark, backslash and control characters
// escaped; every character outside ASCII as \u with four lower-case hex
// digits (a surrogate pair beyond the basic plane). The result is pure ASCII.
// Throws std::invalid_argument when a text is not valid UTF-8.
std::string to_body_text(const nlohmann::ordered_json& value);

// A value of a service answer as it appears in our error messages: a text as
// its characters without quotes; numbers in decimal; objects as
// {'name': value, ...} and lists as [value, ...] with texts inside them in
// single quotes; null, true and false as those words. Control characters are
// escaped so the rendering always stays on one log line. Objects and lists
// nested deeper than RESULT_TEXT_MAX_DEPTH are written as "...": the answer
// comes from outside, and its depth must not decide how deep we recurse.
inline constexpr std::size_t RESULT_TEXT_MAX_DEPTH = 32;
std::string result_text(const nlohmann::ordered_json& value);

}  // namespace zolmar
