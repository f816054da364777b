#include "common/append_mode.hpp"

#include <algorithm>
#include <utility>

namespace zolmar {
namespace {

constexpr std::size_t CODE_LENGTH = 6;

bool is_code(std::string_view text) {
  return text.size() == CODE_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

AppendMode::AppendMode(Extracted extracted, std::string password)
    : method_(extracted.method), code_(std::move(extracted.code)), password_(std::move(password)) {}

AppendMode::AppendMode(std::string_view password, std::string_view separator, bool mode_on)
    : password_(password) {
  if (!mode_on)
    return;
  // rfind gives the highest position where the whole separator starts; for
  // an empty separator that is the end of the password, so the appended
  // value is empty and nothing is recognised.
  std::size_t at = password.rfind(separator);
  if (at == std::string_view::npos)
    return;
  Extracted found = extract(password.substr(at + separator.size()));
  if (!found.method)
    return;
  method_ = found.method;
  code_ = std::move(found.code);
  password_ = std::string(password.substr(0, at));
}

AppendMode AppendMode::from_method(std::string_view method) {
  return AppendMode(extract(method), std::string());
}

AppendMode::Extracted AppendMode::extract(std::optional<std::string_view> text) {
  std::string_view value = text.value_or(std::string_view());
  if (value == to_string(AuthMethod::push))
    return {AuthMethod::push, std::nullopt};
  if (value == to_string(AuthMethod::email))
    return {AuthMethod::email, std::nullopt};
  if (is_code(value))
    return {AuthMethod::totp, std::string(value)};
  return {};
}

}  // namespace zolmar
