/*
 * Reads one RADIUS auth-source section into a RadiusConfig. Only SERVER_IP is required; the other
 * settings have defaults or may stay unset.
 */
#include "config/radius_config.hpp"

#include <utility>

namespace zolmar {

RadiusConfig RadiusConfig::parse_section(
    const ConfigJson& section, const std::string&,
    std::shared_ptr<const platform::radius::Dictionary> dictionary) {
  RadiusConfig config;
  const ConfigJson* server_ip = member(section, "SERVER_IP");
  if (!server_ip || server_ip->is_null()) {
    throw ConfigException("Empty \"SERVER_IP\" value inside RADIUS section!");
  }
  // Brackets, as written around an IPv6 address, are taken off so that host holds the bare
  // address.
  config.host = without_brackets(parse_text_value(*server_ip, "SERVER_IP"));
  config.port = int_or(section, "PORT", 1812);
  // A false secret stays empty here; Config fills in the proxy's secret.
  if (const ConfigJson* secret = member(section, "SECRET"); secret && truth(*secret)) {
    config.secret = parse_text_value(*secret, "SECRET");
  }
  config.timeout = int_or(section, "TIMEOUT", 5);
  config.retries = int_or(section, "RETRIES", 3);
  // A value false by JSON truth never gets to parse_text_value, so null or 0 means unset.
  if (const ConfigJson* nas = member(section, "NAS_IP_ADDRESS"); nas && truth(*nas)) {
    config.nas_host = parse_text_value(*nas, "NAS_IP_ADDRESS");
  }
  config.email_attr_name = text_or(section, "EMAIL_ATTR_NAME", "Zolmar-Email");
  config.proxy_requests = bool_or(section, "PROXY_REQUESTS", false);
  config.require_message_authenticator = bool_or(section, "REQUIRE_MESSAGE_AUTHENTICATOR", false);
  // The parameter is this call's own share of the dictionary, so it is moved, not copied.
  config.dictionary = std::move(dictionary);
  return config;
}

}  // namespace zolmar
