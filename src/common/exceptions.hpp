#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/named_error.hpp"

namespace zolmar {

// Root of the system's own error kinds. Every member carries a message text;
// kind() is the member's own name as it appears in log lines.
class ZolmarException : public std::runtime_error, public platform::NamedError {
 public:
  explicit ZolmarException(const std::string& message) : std::runtime_error(message) {}
  std::string_view kind() const noexcept override { return "ZolmarException"; }
  std::string message() const { return what(); }
  // "{KindName}: {message}"
  std::string message_with_class_name() const;
};

// A configuration error; carries the complete message text.
class ConfigException : public ZolmarException {
 public:
  using ZolmarException::ZolmarException;
  std::string_view kind() const noexcept override { return "ConfigException"; }
};

// One configuration value refused by a value converter. It has no text of its
// own: the parser that catches it knows the section and builds the message.
// `value` is the JSON value as found and may be a secret, so it never goes
// into a message unchecked (see AbstractConfigParser).
class ConfigValueException : public ZolmarException {
 public:
  ConfigValueException(nlohmann::ordered_json value, std::string field_name)
      : ZolmarException(""), value_(std::move(value)), field_name_(std::move(field_name)) {}
  std::string_view kind() const noexcept override { return "ConfigValueException"; }
  const nlohmann::ordered_json& value() const { return value_; }
  const std::string& field_name() const { return field_name_; }

 private:
  nlohmann::ordered_json value_;
  std::string field_name_;
};

// A text that does not hold a value of the expected form (str_to_bool).
class ValueError : public std::invalid_argument, public platform::NamedError {
 public:
  explicit ValueError(const std::string& message) : std::invalid_argument(message) {}
  std::string_view kind() const noexcept override { return "ValueError"; }
};

// A failure to reach a primary source or the second-factor service. With the
// event loop's connection-attempt failures it forms the connection-failure
// category on which the primary-source chain moves to the next source.
class ConnectionError : public std::runtime_error, public platform::NamedError {
 public:
  explicit ConnectionError(const std::string& message) : std::runtime_error(message) {}
  std::string_view kind() const noexcept override { return "ConnectionError"; }
};

}  // namespace zolmar
