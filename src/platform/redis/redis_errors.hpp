#pragma once

#include "platform/named_error.hpp"

namespace zolmar::platform::redis {

// The store could not carry out a command: no connection, the connection
// broke, a time limit ran out, or the store answered with an error. The text
// is short and lower case ("connection refused"), made to follow the store's
// name in a log line; it never holds the password.
using RedisError = NamedErrorOf<"RedisError">;

}  // namespace zolmar::platform::redis
