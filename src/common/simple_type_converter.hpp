#pragma once

#include <concepts>
#include <string_view>

namespace zolmar {

// "true" / "false" with letter case ignored; nothing else (no blanks, no
// "yes", no "1"). Any other text throws ValueError.
bool str_to_bool(std::string_view value);
inline bool str_to_bool(const char* value) {
  return str_to_bool(std::string_view(value));
}

// A boolean is returned unchanged. (A template so that a pointer or a number
// never converts to bool on the way in.)
template <std::same_as<bool> B>
bool str_to_bool(B value) {
  return value;
}

}  // namespace zolmar
