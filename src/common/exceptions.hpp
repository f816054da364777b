#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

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

// A failure to reach a primary source or the second-factor service. With the
// event loop's connection-attempt failures it forms the connection-failure
// category on which the primary-source chain moves to the next source.
class ConnectionError : public std::runtime_error, public platform::NamedError {
 public:
  explicit ConnectionError(const std::string& message) : std::runtime_error(message) {}
  std::string_view kind() const noexcept override { return "ConnectionError"; }
};

}  // namespace zolmar
