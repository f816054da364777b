#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/auth_method.hpp"

namespace zolmar {

// The second-factor method or one-time code that a user typed into the
// RADIUS password field, and the password left for the primary source.
//
// Grammar of one appended value (extract), compared exactly (case counts, no
// trimming):
//   "push"            -> PUSH
//   "email"           -> EMAIL
//   six ASCII digits  -> TOTP with that code
//   anything else     -> no method
// With append mode on, the value is whatever follows the *last* occurrence
// of the separator; the password loses separator and value only when a
// method was recognised, and is verified whole otherwise.
//
// Immutable once built; safe to read from any thread.
class AppendMode {
 public:
  struct Extracted {
    std::optional<AuthMethod> method;
    std::optional<std::string> code;  // set only together with TOTP
  };

  AppendMode(std::string_view password, std::string_view separator, bool mode_on);

  // The whole password field read as a method word or a code; the password
  // is always empty.
  static AppendMode from_method(std::string_view method);

  // An absent text is read as the empty text.
  static Extracted extract(std::optional<std::string_view> text);

  const std::optional<AuthMethod>& method() const { return method_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::string& password() const { return password_; }

 private:
  AppendMode(Extracted extracted, std::string password);

  std::optional<AuthMethod> method_;
  std::optional<std::string> code_;
  std::string password_;
};

}  // namespace zolmar
