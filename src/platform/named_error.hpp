#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zolmar::platform {

// An error kind that knows the name it goes by in log lines
// ("ConnectionError", "InvalidCredentialsException", ...). Every error kind of
// ours implements it, so log lines never show a compiler-mangled type name.
class NamedError {
 public:
  virtual ~NamedError() = default;
  virtual std::string_view kind() const noexcept = 0;
};

// The kind name of any error: NamedError::kind() for ours, a readable name
// for the standard library's and everything else.
std::string kind_name(const std::exception& error);

// The kind name of the exception currently being handled; "UnknownError" for
// something that is not a std::exception. Call inside a catch block.
std::string current_kind_name();

// The text of the exception currently being handled, "" when it has none.
std::string current_message();

}  // namespace zolmar::platform
