/*
 * Builds the read-only configuration model in one pass through the constructor. The JSON is first
 * copied without its empty texts, and everything later works on that copy. PROXY is parsed first
 * because its servers decide which auth-source sections are read and its secret may be lent to
 * them. The last two steps look back over the parsed result, one refusing undefined attribute
 * names, the other only recording keys that nothing read.
 */
#include "config/config.hpp"

#include <stdexcept>

#include "common/auth_source.hpp"
#include "platform/radius/dictionary.hpp"

namespace zolmar {

Config::Config(const ConfigJson& config_json,
               std::shared_ptr<const platform::radius::Dictionary> radius_dict,
               std::string cert_dir_path)
    : radius_dict_(std::move(radius_dict)), cert_dir_path_(std::move(cert_dir_path)) {
  if (!radius_dict_)
    throw std::invalid_argument("Config needs the RADIUS dictionary");
  if (!config_json.is_object()) {
    throw ConfigException("The configuration file must hold a JSON object!");
  }
  const ConfigJson root = remove_empty_config_fields(config_json);
  // Must exist before the first parser runs: find_unknown_keys takes from it the keys that were
  // looked up, so keys read earlier would be reported as unknown.
  const KeyLookups lookups;
  proxy_ = ProxyConfig::parse(root, "PROXY");
  prepare_servers_auth_sources(root);
  check_attribute_names();
  find_unknown_keys(root, lookups);
}

// A linear search that compares the full section name, so "LDAP" does not find "LDAP_2". The
// pointer refers into sources_, which grows only during construction; do not hold one across an
// emplace_back there.
const AuthSourceConfig* Config::operator[](std::string_view name) const {
  for (const auto& [section_name, section] : sources_) {
    if (section_name == name)
      return &section;
  }
  return nullptr;
}

void Config::set(std::string_view, AuthSourceConfig) const {
  throw ConfigException("Configuration is read-only!");
}

void Config::erase(std::string_view) const {
  throw ConfigException("Configuration is read-only!");
}

ConfigJson Config::remove_empty_config_fields(const ConfigJson& object) {
  // Starting from object() keeps an object that loses all its members an object; a default
  // ConfigJson would be null. For example, {"A": "", "B": {"C": ""}, "D": [""]} becomes {"B": {},
  // "D": [""]}.
  ConfigJson cleaned = ConfigJson::object();
  for (const auto& [key, value] : object.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().empty())
      continue;
    cleaned[key] = value.is_object() ? remove_empty_config_fields(value) : value;
  }
  return cleaned;
}

void Config::prepare_servers_auth_sources(const ConfigJson& root) {
  for (const ServerConfig& server : proxy_.servers) {
    // A section named only by nocred servers is therefore never parsed: it may be missing or
    // faulty, and its keys are not checked either.
    if (server.mode == ServerMode::no_cred)
      continue;
    for (const std::string& name : server.auth_sources_names) {
      // Servers may share a section; the first one to name it has it parsed, and later ones reuse
      // that result.
      if (contains(name))
        continue;
      // "LDAP_2" gives "LDAP". Without an underscore find returns npos and substr keeps the whole
      // name. Only the kind comes from the prefix; the section is still read and stored under its
      // full name.
      std::string prefix = name.substr(0, name.find('_'));
      auto source = StringEnum<AuthSource>::get_by_value(prefix);
      if (!source) {
        throw ConfigException(
            server.name + ": Cannot determine auth source from string: " + prefix +
            ". Make sure to use valid values: " + StringEnum<AuthSource>::all_values() +
            " for your auth source. If you have more than 1 auth source of the same type, suffix "
            "their names with \"_\" (underscore) e.g. \"LDAP_2\".");
      }
      if (*source == AuthSource::radius) {
        RadiusConfig radius = RadiusConfig::parse(root, name, radius_dict_);
        // The secret is filled in before the section is stored, so readers of sources_ need no
        // fallback of their own.
        if (radius.secret.empty())
          radius.secret = proxy_.radius_secret;
        if (radius.secret.empty()) {
          // Only possible with CLIENTS, where RADIUS_SECRET is optional.
          throw ConfigException("RADIUS section " + name +
                                " has no \"SECRET\" and PROXY has no \"RADIUS_SECRET\" to "
                                "lend it.");
        }
        // With CLIENTS a forwarded request leaves with the section's secret:
        // the upstream server then knows the proxy, not every client.
        radius.forward_with_own_secret = !proxy_.clients.empty();
        sources_.emplace_back(name, std::move(radius));
      } else {
        // Every kind other than radius lands here, so a new AuthSource value needs its own branch.
        sources_.emplace_back(name, LdapConfig::parse(root, name, cert_dir_path_));
      }
    }
  }
}

void Config::find_unknown_keys(const ConfigJson& root, const KeyLookups& lookups) {
  // at() throws when the key is missing, so this must run after the parsers have accepted PROXY
  // and the sections.
  const ConfigJson& proxy = root.at("PROXY");
  const ConfigJson& listed = proxy.at("SERVERS");
  std::vector<const ConfigJson*> servers;
  if (listed.is_array()) {
    for (const ConfigJson& server : listed)
      servers.push_back(&server);
  } else {
    servers.push_back(&listed);
  }
  // What one server reads, all of them read: their lookups together are the
  // keys a server may have.
  KeyLookups::Keys server_keys;
  // The two of() calls supply the begin and end of one range, so both must refer to the same set.
  for (const ConfigJson* server : servers)
    server_keys.insert(lookups.of(*server).begin(), lookups.of(*server).end());
  const KeyLookups::Keys& proxy_keys = lookups.of(proxy);

  for (const std::string& key : unknown_members(proxy, proxy_keys)) {
    // The last field hints at a misplaced key: one that a server would read is pointed to SERVERS.
    // The server loop below gives the opposite hint.
    unknown_keys_.push_back({{},
                             "PROXY",
                             key,
                             nearest_key(key, proxy_keys),
                             server_keys.contains(key) ? "each entry of SERVERS" : ""});
  }
  if (const auto clients = proxy.find("CLIENTS"); clients != proxy.end() && clients->is_array()) {
    KeyLookups::Keys client_keys;
    for (const ConfigJson& client : *clients)
      client_keys.insert(lookups.of(client).begin(), lookups.of(client).end());
    std::size_t number = 0;
    for (const ConfigJson& client : *clients) {
      ++number;
      for (const std::string& key : unknown_members(client, client_keys)) {
        unknown_keys_.push_back({{},
                                 "CLIENTS entry " + std::to_string(number),
                                 key,
                                 nearest_key(key, client_keys),
                                 {}});
      }
    }
  }
  // Pairs raw entries with parsed servers by position to get the name, which relies on ProxyConfig
  // keeping the order of SERVERS.
  for (std::size_t i = 0; i < servers.size() && i < proxy_.servers.size(); ++i) {
    for (const std::string& key : unknown_members(*servers[i], server_keys)) {
      unknown_keys_.push_back({proxy_.servers[i].name,
                               {},
                               key,
                               nearest_key(key, server_keys),
                               proxy_keys.contains(key) ? "section PROXY" : ""});
    }
  }
  // Sections of one kind read the same keys.
  KeyLookups::Keys ldap_keys;
  KeyLookups::Keys radius_keys;
  // All sections are gathered before any is checked. In a single pass, a key looked up only while
  // parsing LDAP_2 would be reported as unknown in LDAP.
  for (const auto& [name, section] : sources_) {
    auto& keys = std::holds_alternative<LdapConfig>(section) ? ldap_keys : radius_keys;
    keys.insert(lookups.of(root.at(name)).begin(), lookups.of(root.at(name)).end());
  }
  for (const auto& [name, section] : sources_) {
    const auto& keys = std::holds_alternative<LdapConfig>(section) ? ldap_keys : radius_keys;
    for (const std::string& key : unknown_members(root.at(name), keys))
      unknown_keys_.push_back({{}, name, key, nearest_key(key, keys), {}});
  }
}

// Needs proxy_ and sources_ filled. CLIENT_IP_ATTR is skipped when unset, but EMAIL_ATTR_NAME is
// looked up for each RADIUS section whatever its value, so a default must be in the dictionary
// too.
void Config::check_attribute_names() const {
  auto check = [this](const std::string& attribute, std::string_view key,
                      std::string_view section) {
    if (!radius_dict_->contains(attribute)) {
      throw ConfigException("Attribute \"" + attribute + "\" given in field " + std::string(key) +
                            " in section " + std::string(section) +
                            " is not defined in the RADIUS dictionary!");
    }
  };
  if (proxy_.client_host_attr)
    check(*proxy_.client_host_attr, "CLIENT_IP_ATTR", "PROXY");
  for (const auto& [name, section] : sources_) {
    if (const auto* radius = std::get_if<RadiusConfig>(&section)) {
      check(radius->email_attr_name, "EMAIL_ATTR_NAME", name);
    }
  }
}

}  // namespace zolmar
