/*
 * Turns a proxy URL into a host and port: it splits the text, rejects the parts a proxy cannot
 * have and parses the authority last. The errors it raises share one opening, which the `bad`
 * helper puts in front.
 */
#include "platform/net/outbound_proxy.hpp"

#include <stdexcept>
#include <utility>

#include "platform/net/authority.hpp"
#include "platform/net/url.hpp"

namespace zolmar::platform::net {

std::optional<OutboundProxy> parse_outbound_proxy(std::string_view url) {
  if (url.empty())
    return std::nullopt;
  const auto bad = [](const std::string& why) {
    return std::invalid_argument("invalid outbound proxy URL: " + why);
  };
  Url parts;
  try {
    parts = split_url(url);
  } catch (const std::invalid_argument&) {
    // A fixed text replaces the message of split_url, so nothing from the URL reaches it.
    throw bad("no scheme (it must start with http://)");
  }
  if (parts.scheme != "http")
    throw bad("the scheme must be http");
  // User information goes before any '@'; say so before a later check would
  // trip over what it holds.
  if (parts.authority.find('@') != std::string::npos)
    throw bad("user information is not supported");
  if (!parts.is_bare())
    throw bad("a path, query or fragment is not supported");
  try {
    Authority parsed = parse_authority(parts.authority);
    OutboundProxy proxy;
    proxy.host = std::move(parsed.host);
    // Without a port the default of the struct stays.
    if (parsed.port)
      proxy.port = *parsed.port;
    return proxy;
  } catch (const std::invalid_argument& error) {
    throw bad(error.what());
  }
}

}  // namespace zolmar::platform::net
