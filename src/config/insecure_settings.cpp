/*
 * Goes through an already accepted Config and collects a warning text for each risky setting it
 * finds, without changing or refusing anything. Findings about one server carry that server's
 * name; those about PROXY, a client or an auth-source section leave it empty and name the place in
 * the text. The checks are independent, so one server can appear more than once, and an empty
 * result means that none of them matched.
 */
#include "config/insecure_settings.hpp"

#include <variant>

namespace zolmar {
namespace {

// Shorter shared secrets fall to an offline search of captured packets.
constexpr std::size_t MIN_SECRET_LENGTH = 16;

}  // namespace

std::vector<SettingWarning> insecure_settings(const Config& config) {
  std::vector<SettingWarning> warnings;
  const ProxyConfig& proxy = config.proxy();
  // With CLIENTS it may be missing: then nothing uses it.
  if (proxy.radius_secret.size() < MIN_SECRET_LENGTH &&
      !(proxy.radius_secret.empty() && !proxy.clients.empty())) {
    // Reached for lengths 0 to 15, but for length 0 only when there are no CLIENTS. A secret of
    // exactly 16 passes.
    warnings.push_back({{},
                        "RADIUS_SECRET is shorter than " + std::to_string(MIN_SECRET_LENGTH) +
                            " characters: a short shared secret can be found from captured "
                            "RADIUS packets."});
  }
  for (std::size_t i = 0; i < proxy.clients.size(); ++i) {
    const ClientConfig& client = proxy.clients[i];
    if (client.secret.size() < MIN_SECRET_LENGTH) {
      // Counts from 1 like the errors of ClientConfigParser, so both point to the same entry. The
      // text gives the client's name and never the secret.
      warnings.push_back(
          {{},
           "The SECRET of CLIENTS entry " + std::to_string(i + 1) + " (" + client.name +
               ") is shorter than " + std::to_string(MIN_SECRET_LENGTH) +
               " characters: a short shared secret can be found from captured RADIUS packets."});
    }
  }
  if (proxy.zolmar_api.starts_with("http://")) {
    warnings.push_back({{},
                        "ZOLMAR_API uses http: the service's answers and transaction events "
                        "cross the network unprotected and can be forged."});
  }
  for (const ServerConfig& server : proxy.servers) {
    // This test and the next overlap on purpose of their conditions: a nocred server with both
    // settings off gets two warnings, and with LIMIT_PROXY_STATE on only this one. Requiring
    // Message-Authenticator silences both.
    if (server.mode == ServerMode::no_cred && !server.require_message_authenticator) {
      warnings.push_back({server.name,
                          "REQUIRE_MESSAGE_AUTHENTICATOR is off in mode nocred: anyone who can "
                          "reach the port can start second factors for any user."});
    }
    if (!server.require_message_authenticator && !server.limit_proxy_state) {
      warnings.push_back({server.name,
                          "Access-Requests without Message-Authenticator are accepted. Set "
                          "REQUIRE_MESSAGE_AUTHENTICATOR or LIMIT_PROXY_STATE to drop them."});
    }
  }
  // Holds only the sections that Config parsed, so one used by nocred servers alone gives no
  // warning.
  for (const auto& [name, section] : config.items()) {
    if (const auto* ldap = std::get_if<LdapConfig>(&section)) {
      if (ldap->transport_type == TransportType::plain) {
        warnings.push_back({{},
                            "LDAP section " + name +
                                " uses TRANSPORT_TYPE plain: user and service-account passwords "
                                "cross the network in the clear. Use starttls or ssl."});
      }
    } else if (const auto* radius = std::get_if<RadiusConfig>(&section)) {
      // Concerns replies coming from the upstream server; the server checks above concern requests
      // coming in.
      if (!radius->require_message_authenticator) {
        warnings.push_back({{},
                            "RADIUS section " + name +
                                " does not set REQUIRE_MESSAGE_AUTHENTICATOR: upstream replies "
                                "without Message-Authenticator are accepted and can be forged."});
      }
    }
  }
  return warnings;
}

}  // namespace zolmar
