#include "platform/net/outbound_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "platform/net/authority.hpp"

namespace zolmar::platform::net {

std::optional<OutboundProxy> parse_outbound_proxy(std::string_view url) {
  if (url.empty())
    return std::nullopt;
  const auto bad = [](const std::string& why) {
    return std::invalid_argument("invalid outbound proxy URL: " + why);
  };
  constexpr std::string_view kScheme = "http://";
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    throw bad("no scheme (it must start with http://)");
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme + "://" != kScheme)
    throw bad("the scheme must be http");
  std::string_view rest = url.substr(kScheme.size());
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // User information goes before any '@'; say so before a later check would
  // trip over what it holds.
  if (authority.find('@') != std::string_view::npos)
    throw bad("user information is not supported");
  if (authority_end != std::string_view::npos && rest.substr(authority_end) != "/")
    throw bad("a path, query or fragment is not supported");
  try {
    Authority parsed = parse_authority(authority);
    OutboundProxy proxy;
    proxy.host = std::move(parsed.host);
    if (parsed.port)
      proxy.port = *parsed.port;
    return proxy;
  } catch (const std::invalid_argument& error) {
    throw bad(error.what());
  }
}

}  // namespace zolmar::platform::net
