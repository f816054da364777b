#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace zolmar::platform {

// An error kind that knows the name it goes by in log lines
// ("ConnectionError", "InvalidCredentialsException", ...). Every error kind of
// ours implements it, so log lines never show a compiler-mangled type name.
class NamedError {
 public:
  virtual ~NamedError() = default;
  virtual std::string_view kind() const noexcept = 0;
};

// A kind's name as a template argument: NamedErrorOf<"PrivilegeError">.
template <std::size_t Size>
struct KindName {
  // Not explicit: the string literal in the template argument converts.
  consteval KindName(const char (&text)[Size]) { std::copy_n(text, Size, chars); }
  constexpr std::string_view view() const { return {chars, Size - 1}; }

  // Public, as a template argument must be.
  char chars[Size];
};

namespace detail {

// Base with NamedError added, unless it already is one: a second NamedError
// would make it ambiguous, and kind_name() could no longer find it.
template <class Base>
class WithNamedError : public Base, public NamedError {
 public:
  using Base::Base;
};

template <class Base>
using NamedBase =
    std::conditional_t<std::is_base_of_v<NamedError, Base>, Base, WithNamedError<Base>>;

}  // namespace detail

// An error kind named `Name` that is a `Base` and takes Base's constructors.
// A kind with nothing of its own is an alias:
//   using PrivilegeError = platform::NamedErrorOf<"PrivilegeError">;
// one with its own constructors or members derives from it. Each alias is a
// type of its own (the name is part of it), and catching Base still catches
// it.
template <KindName Name, class Base = std::runtime_error>
class NamedErrorOf : public detail::NamedBase<Base> {
  using Parent = detail::NamedBase<Base>;

 public:
  using Parent::Parent;
  std::string_view kind() const noexcept override { return Name.view(); }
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
