#pragma once

// What every fuzz target shares: the input as text, and a broken property
// that stops the run with its name (libFuzzer keeps the input that did it).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zolmar::fuzzing {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zolmar::fuzzing
