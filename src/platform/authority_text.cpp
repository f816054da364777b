/*
 * Joins host and port, taking any colon in the host as IPv6: "::1" and 80 give "[::1]:80".
 */
#include "platform/authority_text.hpp"

namespace zolmar::platform {

std::string authority_text(std::string_view host, std::int64_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text + ":" + std::to_string(port);
}

}  // namespace zolmar::platform
