#pragma once

#include <memory>
#include <string>

#include "common/exceptions.hpp"
#include "config/config.hpp"
#include "platform/radius/dictionary.hpp"

namespace zolmar::testing {

// The dictionary shipped with the program.
inline std::shared_ptr<const platform::radius::Dictionary> shipped_dictionary() {
  static auto dictionary = std::make_shared<const platform::radius::Dictionary>(
      platform::radius::Dictionary::load(std::string(ZOLMAR_SOURCE_DIR) + "/resources/dictionary"));
  return dictionary;
}

inline constexpr const char* CERT_DIR = "/opt/proxy/config/certs";

inline Config make_config(const ConfigJson& json) {
  return Config(json, shipped_dictionary(), CERT_DIR);
}

// The message of the ConfigException that parsing `json` raises, or a marker
// when it parses.
inline std::string refusal(const ConfigJson& json) {
  try {
    make_config(json);
  } catch (const ConfigException& error) {
    return error.what();
  }
  return "<parsed>";
}

// The smallest configuration that parses: one standard server on LDAP.
inline ConfigJson minimal_json() {
  return ConfigJson::parse(R"({
    "PROXY": {
      "RADIUS_SECRET": "radius-secret-16chars",
      "ZOLMAR_API": "api.example.com",
      "SERVERS": {
        "AUTH_SOURCE": "LDAP",
        "AUTH_METHOD": "push",
        "ZOLMAR_TOKEN": "token-1",
        "ZOLMAR_SECRET": "secret-1"
      }
    },
    "LDAP": {"HOST": "ldap.example.com"}
  })");
}

}  // namespace zolmar::testing
