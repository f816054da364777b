#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolmar::platform::text {

// The deepest nesting of arrays and objects a JSON text from a peer may have.
// Far beyond what any answer or event of ours holds, and shallow enough that
// every copy, comparison, dump or destruction of the value stays cheap on
// the stack.
inline constexpr std::size_t MAX_OUTSIDE_JSON_DEPTH = 64;

// A JSON text from a peer, read, or why not.
template <typename Json>
struct OutsideJson {
  Json value;  // null when refused
  // Empty when the text was read; else the parser's message, or the depth
  // refusal's.
  std::string error;
  bool too_deep = false;

  explicit operator bool() const { return error.empty(); }
};

// Reads a JSON text received from a peer (an HTTP answer, an Engine.IO or
// Socket.IO packet, a value of a shared store). A text whose arrays and
// objects nest deeper than MAX_OUTSIDE_JSON_DEPTH is refused as the parser
// opens the first container beyond it, so no deeper value is ever built.
// Syntax errors and numbers beyond a double are refused with the parser's
// message. Never throws for anything in the text.
template <typename Json>
OutsideJson<Json> parse_outside_json(std::string_view text);

extern template OutsideJson<nlohmann::json> parse_outside_json(std::string_view);
extern template OutsideJson<nlohmann::ordered_json> parse_outside_json(std::string_view);

}  // namespace zolmar::platform::text
