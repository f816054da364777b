/*
 * Breaks a URL into the pieces a request needs. net::split_url and net::parse_authority do the
 * parsing; scheme, default port, Host text and target are settled here, and their
 * std::invalid_argument is rethrown with one common prefix.
 */
#include "platform/http/http_url.hpp"

#include <stdexcept>
#include <utility>

#include "platform/net/authority.hpp"
#include "platform/net/url.hpp"

namespace zolmar::platform::http {

HttpUrl parse_http_url(std::string_view url) {
  const auto bad = [](const std::string& why) {
    return std::invalid_argument("invalid URL: " + why);
  };
  net::Url split;
  net::Authority authority;
  HttpUrl parsed;
  try {
    split = net::split_url(url);
    if (split.scheme == "https") {
      parsed.tls = true;
    } else if (split.scheme != "http") {
      throw std::invalid_argument("the scheme must be http or https");
    }
    authority = net::parse_authority(split.authority);
  } catch (const std::invalid_argument& error) {
    throw bad(error.what());
  }
  const std::uint16_t default_port = parsed.tls ? 443 : 80;
  parsed.host = std::move(authority.host);
  parsed.port = authority.port.value_or(default_port);
  parsed.host_header = net::authority_text(parsed.host, parsed.port);
  // The port follows the last colon, so cutting there leaves colons inside an IPv6 host alone:
  // "example.org:443" with https becomes "example.org".
  if (parsed.port == default_port)
    parsed.host_header.resize(parsed.host_header.rfind(':'));
  parsed.target = split.target();
  // The target goes into the request line, where a space would end it early and a line break would
  // start a new header.
  if (parsed.target.find_first_of(" \r\n\t") != std::string::npos)
    throw bad("white space or a line break in the path");
  return parsed;
}

}  // namespace zolmar::platform::http
