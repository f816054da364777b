/*
 * Splits a base URL into its TLS flag, host, port and authority, reports a std::invalid_argument
 * raised on the way as a SocketIOError, and separately normalizes the slashes around a path.
 */
#include "platform/socketio/socketio_url.hpp"

#include <cctype>
#include <stdexcept>

#include "platform/net/authority.hpp"
#include "platform/net/url.hpp"
#include "platform/socketio/socketio_error.hpp"

namespace zolmar::platform::socketio {
namespace {

SocketIOEndpoint read_endpoint(const std::string& url) {
  const net::Url parts = net::split_url(url);
  SocketIOEndpoint endpoint;
  if (parts.scheme == "https") {
    endpoint.tls = true;
  } else if (parts.scheme != "http") {
    throw std::invalid_argument("scheme must be http or https");
  }
  if (!parts.is_bare())
    throw std::invalid_argument("a path, query or fragment is not supported");
  endpoint.authority = parts.authority;
  net::Authority authority = net::parse_authority(parts.authority);
  endpoint.host = std::move(authority.host);
  endpoint.port = authority.port.value_or(endpoint.tls ? 443 : 80);
  return endpoint;
}

}  // namespace

SocketIOEndpoint parse_socketio_url(const std::string& url) {
  try {
    return read_endpoint(url);
  } catch (const std::invalid_argument& error) {
    throw SocketIOError("invalid Socket.IO URL '" + url + "': " + error.what());
  }
}

std::string normalized_path(std::string path) {
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  // Stopping at one character keeps the root path: "" and "///" both end as "/", while "a//"
  // becomes "/a".
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

}  // namespace zolmar::platform::socketio
