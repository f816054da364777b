// The RADIUS password field read with append mode, and the separator.
//
// Input layout: one octet of flags (bit 0: append mode on), one octet giving
// the separator's length (modulo 8), the separator, then the password.
//
// Property: nothing is thrown, and the grammar holds. With the mode off the
// password stays whole and no method is read. With it on, a method is read
// only from the value after the last separator, and then password, separator
// and value make up the field again; otherwise the password stays whole.
// "push" and "email" give PUSH and EMAIL; exactly six ASCII digits give TOTP
// with that code; a code is set only with TOTP. from_method reads the whole
// field with the same rules and leaves the password empty.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/append_mode.hpp"
#include "fuzz_target.hpp"

using namespace zolmar;
using zolmar::fuzzing::fail;

namespace {

// The grammar, written out independently of the parser.
std::optional<AuthMethod> expected_method(std::string_view value) {
  if (value == "push")
    return AuthMethod::push;
  if (value == "email")
    return AuthMethod::email;
  if (value.size() != 6)
    return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  return AuthMethod::totp;
}

void check_extracted(const std::optional<AuthMethod>& method,
                     const std::optional<std::string>& code, std::string_view value) {
  if (method != expected_method(value))
    fail("method differs from the grammar");
  if (method == AuthMethod::totp ? code != value : code.has_value())
    fail("code set without TOTP or different from the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const bool mode_on = (data[0] & 1) != 0;
  std::size_t separator_size = data[1] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (separator_size > rest.size())
    separator_size = rest.size();
  const std::string_view separator = rest.substr(0, separator_size);
  const std::string_view field = rest.substr(separator_size);

  AppendMode parsed(field, separator, mode_on);
  const auto at = field.rfind(separator);
  const bool has_value = mode_on && at != std::string_view::npos;
  const std::string_view value =
      has_value ? field.substr(at + separator.size()) : std::string_view();
  if (has_value && expected_method(value)) {
    check_extracted(parsed.method(), parsed.code(), value);
    if (parsed.password() != field.substr(0, at))
      fail("password is not the field before the last separator");
  } else {
    if (parsed.method() || parsed.code())
      fail("method read where the grammar has none");
    if (parsed.password() != field)
      fail("password not kept whole");
  }

  AppendMode whole = AppendMode::from_method(field);
  check_extracted(whole.method(), whole.code(), field);
  if (!whole.password().empty())
    fail("from_method left a password");

  AppendMode::Extracted extracted = AppendMode::extract(field);
  check_extracted(extracted.method, extracted.code, field);
  if (AppendMode::extract(std::nullopt).method)
    fail("absent text gave a method");
  return 0;
}
