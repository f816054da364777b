#pragma once

// The configuration sections that point a daemon at the test peers, as an
// administrator writes them; a test changes what it is about. Header-only.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/freeradius_fixture.hpp"
#include "support/slapd_server.hpp"

namespace zolmar::testing {

// A user beside SlapdServer's own, with a password and an e-mail (loaded
// with SlapdOptions::extra_ldif).
inline constexpr const char* CAROL_LDIF =
    "dn: uid=carol,ou=people,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\nuid: carol\ncn: carol\nsn: carol\n"
    "userPassword: carol-pass\nmail: carol@example.com\n\n";

// The directory on `port` of 127.0.0.1 (one of SlapdServer's, or a stand-in),
// searched by uid with the admin account.
inline nlohmann::json ldap_section(std::uint16_t port, const std::string& transport = "starttls",
                                   int timeout = 5) {
  return {{"HOST", "127.0.0.1"},
          {"PORT", port},
          {"TIMEOUT", timeout},
          {"SEARCH_DN", SlapdServer::BASE_DN},
          {"USERNAME_ATTRIBUTE", "uid"},
          {"ACCESS_USER_DN", SlapdServer::ADMIN_DN},
          {"ACCESS_USER_PASSWORD", SlapdServer::ADMIN_PASSWORD},
          {"TRANSPORT_TYPE", transport}};
}

// The upstream RADIUS server, its replies signed.
inline nlohmann::json radius_section(const FreeRadiusServer& upstream) {
  return {{"SERVER_IP", "127.0.0.1"},
          {"PORT", upstream.port()},
          {"SECRET", upstream.secret()},
          {"REQUIRE_MESSAGE_AUTHENTICATOR", true}};
}

}  // namespace zolmar::testing
