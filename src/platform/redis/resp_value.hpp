#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolmar::platform::redis {

// One reply of the RESP2 protocol.
struct RespValue {
  enum class Type {
    simple,   // +text
    error,    // -text: the server refused the command
    integer,  // :n
    bulk,     // $n bytes
    nil,      // $-1 or *-1
    array,    // *n elements
  };

  Type type = Type::nil;
  // simple, error and bulk.
  std::string text;
  std::int64_t integer = 0;
  std::vector<RespValue> elements;

  bool is_error() const { return type == Type::error; }
  bool is_nil() const { return type == Type::nil; }
  bool operator==(const RespValue&) const = default;
};

}  // namespace zolmar::platform::redis
