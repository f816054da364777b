#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/sources/file_utils.hpp"
#include "common/transport_type.hpp"

namespace zolmar {

// The settings of one LDAP source for one server, fixed at start-up and
// shared read-only by every authentication.
struct LdapSourceSettings {
  std::string host;
  std::uint16_t port = 389;
  // Bounds the connection attempt and, once connected, each exchange with
  // the server (the TLS set-up and every operation).
  std::chrono::duration<double> timeout{10.0};
  std::optional<std::string> search_dn;
  std::string username_attribute = "sAMAccountName";
  std::string email_attribute = "mail";
  std::string access_user_dn;
  std::string access_user_pass;
  std::optional<std::string> security_group_dn;
  std::optional<std::string> custom_filter;
  TransportType transport_type = TransportType::plain;
  // Trust roots for starttls and ssl; when empty the system's store is used.
  std::vector<X509Certificate> ca_certs;
  bool use_username_as_email = false;
  // Prefix of the log lines.
  std::string server_name;
};

}  // namespace zolmar
