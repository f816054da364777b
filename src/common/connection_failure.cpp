/*
 * Sorts a caught exception into the connection-failure category by its runtime type alone; its
 * message is not consulted.
 */
#include "common/connection_failure.hpp"

#include "common/exceptions.hpp"
#include "platform/connect_attempt_error.hpp"

namespace zolmar {

bool is_connection_failure(const std::exception& error) {
  return dynamic_cast<const ConnectionError*>(&error) != nullptr ||
         platform::is_connect_attempt_error(error);
}

}  // namespace zolmar
