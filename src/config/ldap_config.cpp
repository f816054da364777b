/*
 * Reads one LDAP auth-source section into an LdapConfig, filling in defaults for keys that are
 * absent. HOST is the only key it insists on. Values that could only fail later, such as the
 * filter, are tried out here, so a bad one raises a ConfigException while the configuration is
 * being built.
 */
#include "config/ldap_config.hpp"

#include "platform/ldap/ldap_errors.hpp"
#include "platform/ldap/ldap_filter.hpp"

namespace zolmar {

LdapConfig LdapConfig::parse_section(const ConfigJson& section, const std::string& section_name,
                                     const std::string& default_cert_dir_path) {
  LdapConfig config;
  const ConfigJson* host = member(section, "HOST");
  // HOST written as "" also ends here, since Config drops empty texts before the sections are
  // parsed.
  if (!host || host->is_null()) {
    throw ConfigException("Empty \"HOST\" value inside LDAP section.");
  }
  config.host = without_brackets(parse_text_value(*host, "HOST"));
  // A port the LDAP source could not use fails here, at start-up, rather
  // than on the first login.
  if (const ConfigJson* port = member(section, "PORT"); port && truth(*port)) {
    // null, false and 0 are skipped by the truth test and leave the port at its default; true
    // passes that test and is then refused as not an integer.
    config.port = parse_int_value(*port, "PORT");
  }
  config.timeout = int_or(section, "TIMEOUT", 10);
  // optional_text keeps "not set" apart from a value, whereas text_or with "" below makes a
  // missing ACCESS_USER_DN an empty text.
  config.search_dn = optional_text(section, "SEARCH_DN");
  config.username_attribute = text_or(section, "USERNAME_ATTRIBUTE", "sAMAccountName");
  config.email_attribute = text_or(section, "EMAIL_ATTRIBUTE", "mail");
  config.access_user_dn = text_or(section, "ACCESS_USER_DN", "");
  config.access_user_password = text_or(section, "ACCESS_USER_PASSWORD", "");
  config.security_group_dn = optional_text(section, "SECURITY_GROUP_DN");
  config.custom_filter = optional_text(section, "CUSTOM_FILTER");
  if (config.custom_filter) {
    // Checked here so that a broken filter stops start-up instead of failing
    // every login.
    try {
      (void)platform::ldap::parse_filter(*config.custom_filter);
    } catch (const platform::ldap::LdapFilterError& error) {
      throw ConfigException("Invalid config value: " + *config.custom_filter +
                            " provided for field CUSTOM_FILTER in section " + section_name + ". " +
                            error.what());
    }
  }
  // Without the key, transport_type keeps the default of its member.
  if (const ConfigJson* transport = member(section, "TRANSPORT_TYPE")) {
    auto found = StringEnum<TransportType>::get_by_value(*transport);
    if (!found) {
      throw ConfigException("Unknown transport type: " + render_value(*transport) +
                            ". Valid options are: " + StringEnum<TransportType>::all_values());
    }
    config.transport_type = *found;
  }
  // The section's own directory wins over the one Config was given for all LDAP sections.
  config.cert_dir_path = text_or(section, "CERT_DIR_PATH", default_cert_dir_path);
  return config;
}

}  // namespace zolmar
