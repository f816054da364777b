/*
 * Encodes {"GET", "a b"} as *2, $3, GET, $3, a b, each followed by \r\n; sizes count bytes, so
 * nothing needs escaping.
 */
#include "platform/redis/resp_command.hpp"

namespace zolmar::platform::redis {

std::string encode_command(std::span<const std::string> arguments) {
  std::string out = "*" + std::to_string(arguments.size()) + "\r\n";
  for (const auto& argument : arguments) {
    out += "$" + std::to_string(argument.size()) + "\r\n";
    out += argument;
    out += "\r\n";
  }
  return out;
}

}  // namespace zolmar::platform::redis
