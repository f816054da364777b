#pragma once

#include <span>
#include <string>

namespace zolmar::platform::redis {

// A command as RESP2 sends it: an array of bulk strings, any bytes allowed.
std::string encode_command(std::span<const std::string> arguments);

}  // namespace zolmar::platform::redis
