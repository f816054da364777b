#pragma once

#include <stdexcept>
#include <string>

#include "platform/named_error.hpp"

namespace zolmar {

// The shared state store could not answer: no connection, a time limit, or an
// error answer. A request that depends on it is rejected, never accepted.
class StateStoreUnavailable : public std::runtime_error, public platform::NamedError {
 public:
  // `store` names it without secrets ("redis 127.0.0.1:6379").
  StateStoreUnavailable(const std::string& store, const std::string& reason)
      : std::runtime_error("State store unavailable (" + store + "): " + reason +
                           (reason.ends_with('.') ? "" : ".")) {}
  std::string_view kind() const noexcept override { return "StateStoreUnavailable"; }
};

}  // namespace zolmar
