#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolmar::platform::http {

// What a request needs of an "http://" or "https://" URL.
struct HttpUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;  // host, and the port unless it is the scheme's own
  std::string target;       // path and query, at least "/"; the fragment dropped
};

// Throws std::invalid_argument naming what is wrong (another scheme, no host,
// user information, a bad port), never quoting the URL.
HttpUrl parse_http_url(std::string_view url);

}  // namespace zolmar::platform::http
