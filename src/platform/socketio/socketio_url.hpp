#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolmar::platform::socketio {

// Where the client connects, read from its URL.
struct SocketIOEndpoint {
  bool tls = false;
  std::string host;  // without brackets, for resolving and certificate checks
  std::uint16_t port = 0;
  std::string authority;  // as written in the URL, for the Host header
};

// "https://host[:port]" or "http://host[:port]", with nothing after it but
// "/". Throws SocketIOError "invalid Socket.IO URL '<url>': <why>".
SocketIOEndpoint parse_socketio_url(const std::string& url);

// The Engine.IO path with one leading and no trailing "/".
std::string normalized_path(std::string path);

}  // namespace zolmar::platform::socketio
