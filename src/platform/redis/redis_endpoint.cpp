#include "platform/redis/redis_endpoint.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "platform/net/port_number.hpp"
#include "platform/text/percent_encoding.hpp"

namespace zolmar::platform::redis {

namespace {

// A user or password of the URL as written before it was percent-encoded.
std::string credential(std::string_view part) {
  auto decoded = text::percent_decoded(part);
  if (!decoded)
    throw std::invalid_argument("a bad percent escape in the user or password");
  return std::move(*decoded);
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string RedisEndpoint::display() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "rediss " : "redis ") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

RedisEndpoint parse_redis_url(std::string_view url) {
  RedisEndpoint endpoint;
  if (url.starts_with("redis://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("rediss://")) {
    endpoint.tls = true;
    url.remove_prefix(9);
  } else {
    throw std::invalid_argument("it must be \"memory\" or a redis:// or rediss:// URL");
  }
  std::string_view path;
  if (const auto slash = url.find('/'); slash != std::string_view::npos) {
    path = url.substr(slash + 1);
    url = url.substr(0, slash);
  }
  if (const auto at = url.rfind('@'); at != std::string_view::npos) {
    const auto credentials = url.substr(0, at);
    url = url.substr(at + 1);
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos)
      throw std::invalid_argument("the part before '@' must be [user]:password");
    endpoint.username = credential(credentials.substr(0, colon));
    endpoint.password = credential(credentials.substr(colon + 1));
    if (endpoint.password.empty())
      throw std::invalid_argument("the password is empty");
  }
  std::string_view port;
  if (url.starts_with("[")) {
    const auto close = url.find(']');
    if (close == std::string_view::npos)
      throw std::invalid_argument("an IPv6 address lacks its ']'");
    endpoint.host = url.substr(1, close - 1);
    const auto rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        throw std::invalid_argument("unexpected text after the address");
      port = rest.substr(1);
      if (port.empty())
        throw std::invalid_argument("the port is empty");
    }
  } else if (const auto colon = url.find(':'); colon != std::string_view::npos) {
    endpoint.host = url.substr(0, colon);
    port = url.substr(colon + 1);
    if (port.empty())
      throw std::invalid_argument("the port is empty");
  } else {
    endpoint.host = url;
  }
  if (endpoint.host.empty())
    throw std::invalid_argument("the host is missing");
  if (!port.empty()) {
    const auto value = net::parse_port_digits(port);
    if (!value || !net::is_port_number(*value))
      throw std::invalid_argument("the port is not a number from 1 to 65535");
    endpoint.port = *value;
  }
  if (!path.empty()) {
    if (!parse_number(path, endpoint.db) || endpoint.db < 0)
      throw std::invalid_argument("the database must be a number of 0 or more");
  }
  return endpoint;
}

}  // namespace zolmar::platform::redis
