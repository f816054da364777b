#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/abstract_config_parser.hpp"

namespace zolmar::platform::radius {
class Dictionary;
}

namespace zolmar {

// A RADIUS auth-source section: the upstream RADIUS server that checks
// passwords (or receives whole requests).
struct RadiusConfig : AbstractConfigParser<RadiusConfig> {
  // SERVER_IP, not validated (a host name will do).
  std::string host;
  std::int64_t port = 1812;
  // Shared secret with the upstream server. When the section's SECRET is
  // false by JSON truth (missing, "", null, 0), Config puts PROXY's
  // RADIUS_SECRET here.
  std::string secret;
  std::int64_t timeout = 5;
  std::int64_t retries = 3;
  // Sent as NAS-IP-Address when set; no value when NAS_IP_ADDRESS is false
  // by JSON truth.
  std::optional<std::string> nas_host;
  std::string email_attr_name = "Zolmar-Email";
  bool proxy_requests = false;
  // Forwarded requests are protected with `secret` (the User-Password hidden
  // again, the request and reply signed with it) rather than with the
  // secret of the RADIUS client that sent them. Config sets it when PROXY
  // has CLIENTS, whose secrets the upstream server does not know.
  bool forward_with_own_secret = false;
  // REQUIRE_MESSAGE_AUTHENTICATOR: drop upstream replies that carry no
  // Message-Authenticator (off for servers too old to sign their replies).
  bool require_message_authenticator = false;
  // The one dictionary handed to Config, shared by every section.
  std::shared_ptr<const platform::radius::Dictionary> dictionary;

  static RadiusConfig parse_section(const ConfigJson& section, const std::string& section_name,
                                    std::shared_ptr<const platform::radius::Dictionary> dictionary);
};

}  // namespace zolmar
