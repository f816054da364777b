#include "platform/http/http_url.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/net/authority.hpp"

namespace zolmar::platform::http {

HttpUrl parse_http_url(std::string_view url) {
  const auto bad = [](const std::string& why) {
    return std::invalid_argument("invalid URL: " + why);
  };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    throw bad("no scheme");
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  HttpUrl parsed;
  if (scheme == "https") {
    parsed.tls = true;
  } else if (scheme != "http") {
    throw bad("the scheme must be http or https");
  }
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  net::Authority split;
  try {
    split = net::parse_authority(authority);
  } catch (const std::invalid_argument& error) {
    throw bad(error.what());
  }
  const std::uint16_t default_port = parsed.tls ? 443 : 80;
  parsed.host = std::move(split.host);
  parsed.port = split.port.value_or(default_port);
  parsed.host_header = net::authority_text(parsed.host, parsed.port);
  if (parsed.port == default_port)
    parsed.host_header.resize(parsed.host_header.rfind(':'));

  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/')
    parsed.target = "/";
  parsed.target += target;
  if (parsed.target.find_first_of(" \r\n\t") != std::string::npos)
    throw bad("white space or a line break in the path");
  return parsed;
}

}  // namespace zolmar::platform::http
