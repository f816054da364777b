#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/transport_type.hpp"
#include "config/abstract_config_parser.hpp"

namespace zolmar {

// An LDAP auth-source section: the directory that verifies passwords.
struct LdapConfig : AbstractConfigParser<LdapConfig> {
  // HOST, not validated.
  std::string host;
  // No value when PORT is false by JSON truth (missing, 0, ""): the LDAP
  // source then uses 389, or 636 for ssl.
  std::optional<std::int64_t> port;
  // Seconds allowed for the connection attempt.
  std::int64_t timeout = 10;
  std::optional<std::string> search_dn;
  // Any attribute name, not only the UsernameAttribute values.
  std::string username_attribute = "sAMAccountName";
  std::string email_attribute = "mail";
  std::string access_user_dn;
  std::string access_user_password;
  std::optional<std::string> security_group_dn;
  std::optional<std::string> custom_filter;
  TransportType transport_type = TransportType::plain;
  // CA certificate directory; defaults to the one handed to Config.
  std::string cert_dir_path;

  static LdapConfig parse_section(const ConfigJson& section, const std::string& section_name,
                                  const std::string& default_cert_dir_path);
};

}  // namespace zolmar
