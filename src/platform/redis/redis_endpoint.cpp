/*
 * Turns a store's URL into a RedisEndpoint, or throws std::invalid_argument at the first part that
 * does not fit. parse_redis_url matches the scheme, finds where the path starts, has
 * take_credentials shorten its view of the authority, and then reads host and port itself or hands
 * the rest to parse_sentinel_url. That order matters: a colon in the credentials would otherwise
 * be read as the one before the port. The views point into the caller's text, while the endpoint
 * keeps its own strings.
 */
#include "platform/redis/redis_endpoint.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "platform/net/authority.hpp"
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

// from_chars accepts a leading number and stops, so the end is compared as well: "3x" stores 3 in
// `value` and still returns false. After a failure `value` may therefore have changed and must not
// be used.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Takes "[user]:password@" off the front of `authority` into `endpoint`.
void take_credentials(std::string_view& authority, RedisEndpoint& endpoint) {
  // Without an '@' both arguments stay as they were. Otherwise `authority` is left holding just
  // what follows the last '@'.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos)
    return;
  const auto credentials = authority.substr(0, at);
  authority = authority.substr(at + 1);
  // The first colon divides the two, so a password may hold further colons as they are, but a user
  // name needs %3A.
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos)
    throw std::invalid_argument("the part before '@' must be [user]:password");
  // Decoding waits until both splits are done, so an escaped separator ends up in the value:
  // "me:a%40b@host" gives the user "me" and the password "a@b".
  endpoint.username = credential(credentials.substr(0, colon));
  endpoint.password = credential(credentials.substr(colon + 1));
  // An empty password means no AUTH in RedisEndpoint, so "me:@host" is refused rather than having
  // its user name quietly ignored.
  if (endpoint.password.empty())
    throw std::invalid_argument("the password is empty");
}

void take_db(std::string_view text, RedisEndpoint& endpoint) {
  // The field is signed, so "-1" parses and takes the range check to be refused. Empty text fails
  // in parse_number.
  if (!parse_number(text, endpoint.db) || endpoint.db < 0)
    throw std::invalid_argument("the database must be a number of 0 or more");
}

constexpr std::uint16_t SENTINEL_PORT = 26379;

// "host:port[,host:port...]/master[/db]" after the credentials.
RedisEndpoint parse_sentinel_url(std::string_view rest, RedisEndpoint endpoint) {
  // The credentials already in `endpoint` are the store's; the set's own password stays empty
  // here.
  SentinelSet sentinels;
  const auto slash = rest.find('/');
  std::string_view nodes = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (nodes.empty())
    throw std::invalid_argument("no sentinel is given");
  while (true) {
    const auto comma = nodes.find(',');
    const auto one = nodes.substr(0, comma);
    // This also catches a trailing comma: "a:1," leaves an empty rest for the second round.
    if (one.empty())
      throw std::invalid_argument("a sentinel address is empty");
    net::Authority node;
    try {
      node = net::parse_authority(one);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::string("a sentinel address is invalid: ") + error.what());
    }
    if (!node.port)
      node.port = SENTINEL_PORT;
    sentinels.nodes.push_back(std::move(node));
    if (comma == std::string_view::npos)
      break;
    nodes.remove_prefix(comma + 1);
  }
  const auto name_end = path.find('/');
  sentinels.master_name = path.substr(0, name_end);
  if (sentinels.master_name.empty())
    throw std::invalid_argument("the master name is missing (.../master-name[/db])");
  if (name_end != std::string_view::npos)
    take_db(path.substr(name_end + 1), endpoint);
  endpoint.host.clear();
  endpoint.sentinels = std::move(sentinels);
  return endpoint;
}

}  // namespace

std::string RedisEndpoint::display() const {
  if (sentinels)
    return std::string(tls ? "rediss-sentinel " : "redis-sentinel ") + sentinels->master_name;
  return std::string(tls ? "rediss " : "redis ") + net::authority_text(host, port);
}

RedisEndpoint parse_redis_url(std::string_view url) {
  RedisEndpoint endpoint;
  for (const bool tls : {false, true}) {
    const std::string_view scheme = tls ? "rediss-sentinel://" : "redis-sentinel://";
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      endpoint.tls = tls;
      // The credentials end at the last '@' before the path (a password
      // may hold '@' and '/' only percent-encoded).
      auto authority = url.substr(0, url.find('/'));
      const auto rest_start = authority.size();
      take_credentials(authority, endpoint);
      // The number of characters the credentials took. For ":pw@a:1,b/m/2" the authority shrinks
      // from 9 characters to 5, so 4 are skipped and "a:1,b/m/2" goes on with its path intact.
      const auto skipped = rest_start - authority.size();
      return parse_sentinel_url(url.substr(skipped), std::move(endpoint));
    }
  }
  if (url.starts_with("redis://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("rediss://")) {
    endpoint.tls = true;
    url.remove_prefix(9);
  } else {
    throw std::invalid_argument(
        "it must be \"memory\" or a redis://, rediss://, redis-sentinel:// or rediss-sentinel:// "
        "URL");
  }
  std::string_view path;
  if (const auto slash = url.find('/'); slash != std::string_view::npos) {
    path = url.substr(slash + 1);
    url = url.substr(0, slash);
  }
  take_credentials(url, endpoint);
  std::string_view port;
  // An IPv6 address has colons of its own, so it is cut at its brackets before any search for the
  // port's colon: "[::1]:6380" gives the host "::1" and the port "6380".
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
  // Empty now means that no port was written, which keeps 6379; a colon with nothing after it has
  // been refused above.
  if (!port.empty()) {
    const auto value = net::parse_port_digits(port);
    if (!value || !net::is_port_number(*value))
      throw std::invalid_argument("the port is not a number from 1 to 65535");
    endpoint.port = *value;
  }
  if (!path.empty())
    take_db(path, endpoint);
  return endpoint;
}

}  // namespace zolmar::platform::redis
