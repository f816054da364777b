#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/abstract_config_parser.hpp"
#include "config/ldap_config.hpp"
#include "config/proxy_config.hpp"
#include "config/radius_config.hpp"
#include "config/unknown_keys.hpp"

namespace zolmar::platform::radius {
class Dictionary;
}

namespace zolmar {

// One auth-source section; users tell the kinds apart with std::get_if.
using AuthSourceConfig = std::variant<RadiusConfig, LdapConfig>;

// The whole configuration, built once from the decoded configuration file and
// read-only afterwards (safe to read from any thread).
//
// The parse, in order; the first refusal throws ConfigException:
//   1. members holding exactly "" are dropped from every object (not inside
//      lists), so their defaults apply;
//   2. PROXY with its keys, then every SERVERS entry, numbered from 1;
//   3. the auth-source sections named by servers that are not nocred, each
//      once, in the order first named, a RADIUS section without a secret
//      taking PROXY's RADIUS_SECRET;
//   4. the attribute names CLIENT_IP_ATTR and every EMAIL_ATTR_NAME are
//      looked up in the RADIUS dictionary. This comes last so that a file
//      with other faults reports those first.
// Keys of PROXY, of a server or of a parsed section that no parser read are
// kept as unknown_keys(); they refuse nothing.
//
// Decisions of ours where the file holds something unexpected:
//   - The top level, PROXY, an auth-source section or a SERVERS entry that is
//     not an object is refused ("Section: X must be a JSON object!",
//     "Server N inside "PROXY" section must be a JSON object!").
//   - A value of the wrong JSON kind (null, a list or an object in an integer
//     key; true/false also count as wrong for integers; a number, null, a
//     list or an object in a boolean key; a non-text element of a list of
//     names) is refused with "Invalid config value type: {value} provided for
//     field {key} in section {section}. Expected {kind}."
//   - Keys holding a text accept a text or a number (kept in decimal);
//     true, false, lists and objects are refused the same way. null is
//     refused too, except where it has a meaning: the required ZOLMAR_TOKEN,
//     ZOLMAR_SECRET, SERVER_IP and HOST treat it as missing;
//     CLIENT_IP_ATTR, SEARCH_DN, SECURITY_GROUP_DN and CUSTOM_FILTER store
//     no value; SECRET, NAS_IP_ADDRESS and LDAP PORT are read by JSON truth
//     first, so null, false, 0 and "" there mean "not set".
//   - An IP or ZOLMAR_API that is not a text gets that key's usual message
//     with the value written as JSON.
//   - Values in messages: a text unchanged, a number in decimal, anything
//     else as compact JSON (true, false, null, [], ["a"], {}).
//   - Integers are 64-bit; a number beyond that is an invalid value. There
//     are no range checks (ports and time-outs are not bounded here).
//   - LDAP PORT is read by its truth and, when true, as an integer.
//   - The value of RADIUS_SECRET, ZOLMAR_SECRET, ZOLMAR_TOKEN,
//     ACCESS_USER_PASSWORD and SECRET never appears in a message: a wrong
//     value there names the key only.
//   - Unknown auth methods are reported before TOTP is refused: "totp,sms"
//     reports "sms".
class Config {
 public:
  Config(const ConfigJson& config_json,
         std::shared_ptr<const platform::radius::Dictionary> radius_dict,
         std::string cert_dir_path);

  const ProxyConfig& proxy() const { return proxy_; }

  // The section parsed under `name`, or nullptr when no server uses it.
  const AuthSourceConfig* operator[](std::string_view name) const;
  bool contains(std::string_view name) const { return (*this)[name] != nullptr; }
  // (name, section) pairs in the order the servers first name them.
  const std::vector<std::pair<std::string, AuthSourceConfig>>& items() const { return sources_; }
  // The keys the parse ignored: PROXY's, then each server's, then each
  // parsed section's, each in file order.
  const std::vector<UnknownKey>& unknown_keys() const { return unknown_keys_; }

  // The model never changes once built: both always throw ConfigException
  // "Configuration is read-only!".
  [[noreturn]] void set(std::string_view name, AuthSourceConfig section) const;
  [[noreturn]] void erase(std::string_view name) const;

  // Step 1 of the parse: a copy of `object` without the members that are
  // exactly the empty text, entering nested objects but not lists.
  static ConfigJson remove_empty_config_fields(const ConfigJson& object);

 private:
  void prepare_servers_auth_sources(const ConfigJson& root);
  void check_attribute_names() const;
  void find_unknown_keys(const ConfigJson& root, const KeyLookups& lookups);

  std::shared_ptr<const platform::radius::Dictionary> radius_dict_;
  std::string cert_dir_path_;
  ProxyConfig proxy_;
  std::vector<std::pair<std::string, AuthSourceConfig>> sources_;
  std::vector<UnknownKey> unknown_keys_;
};

}  // namespace zolmar
