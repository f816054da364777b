#pragma once

#include <string>

#include "platform/named_error.hpp"

namespace zolmar {

// The shared state store could not answer: no connection, a time limit, or an
// error answer. A request that depends on it is rejected, never accepted.
class StateStoreUnavailable : public platform::NamedErrorOf<"StateStoreUnavailable"> {
 public:
  // `store` names it without secrets ("redis 127.0.0.1:6379").
  StateStoreUnavailable(const std::string& store, const std::string& reason)
      : NamedErrorOf("State store unavailable (" + store + "): " + reason +
                     (reason.ends_with('.') ? "" : ".")) {}
};

}  // namespace zolmar
