#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/named_error.hpp"

namespace zolmar {

// Root of the system's own error kinds. Every member carries a message text;
// kind() is the member's own name as it appears in log lines.
class ZolmarException : public platform::NamedErrorOf<"ZolmarException"> {
 public:
  explicit ZolmarException(const std::string& message) : NamedErrorOf(message) {}
  std::string message() const { return what(); }
  // "{KindName}: {message}"
  std::string message_with_class_name() const;
};

// A configuration error; carries the complete message text.
using ConfigException = platform::NamedErrorOf<"ConfigException", ZolmarException>;

// One configuration value refused by a value converter. It has no text of its
// own: the parser that catches it knows the section and builds the message.
// `value` is the JSON value as found and may be a secret, so it never goes
// into a message unchecked (see AbstractConfigParser).
class ConfigValueException
    : public platform::NamedErrorOf<"ConfigValueException", ZolmarException> {
 public:
  ConfigValueException(nlohmann::ordered_json value, std::string field_name)
      : NamedErrorOf(""), value_(std::move(value)), field_name_(std::move(field_name)) {}
  const nlohmann::ordered_json& value() const { return value_; }
  const std::string& field_name() const { return field_name_; }

 private:
  nlohmann::ordered_json value_;
  std::string field_name_;
};

// A text that does not hold a value of the expected form (str_to_bool).
using ValueError = platform::NamedErrorOf<"ValueError", std::invalid_argument>;

// A failure to reach a primary source or the second-factor service. With the
// event loop's connection-attempt failures it forms the connection-failure
// category on which the primary-source chain moves to the next source.
using ConnectionError = platform::NamedErrorOf<"ConnectionError">;

}  // namespace zolmar
