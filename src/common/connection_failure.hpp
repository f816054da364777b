#pragma once

#include <exception>

namespace zolmar {

// The connection-failure category: our ConnectionError and the event loop's
// failed connection attempts. The primary-source chain moves on to the next
// source on either.
bool is_connection_failure(const std::exception& error);

}  // namespace zolmar
