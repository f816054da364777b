/*
 * Turns the PROXY section of the configuration into a ProxyConfig, and the entries of SERVERS into
 * ServerConfig objects inside it. parse_section reads the global settings in a fixed order, hands
 * the longer ones to helpers that fill the same object, and leaves the servers for last.
 * create_server_config does likewise for one entry: a chain of read functions fills one
 * ServerConfig, and later ones use what earlier ones stored. Bad input is reported by throwing, so
 * the first refusal ends the parse and no half-read configuration is returned.
 */
#include "config/proxy_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/address_checks.hpp"
#include "platform/net/authority.hpp"
#include "platform/net/url.hpp"

namespace zolmar {
namespace {

// The auth-method list shown in messages leaves totp out on purpose: it can
// be chosen per login with a code, never configured as a default.
constexpr std::string_view CONFIGURABLE_METHODS = "['push', 'email']";

// RADIUS carries at most 253 octets in one attribute.
constexpr std::size_t MAX_ATTRIBUTE_OCTETS = 253;

// A certificate or key file of a TLS listener. Read while the daemon still
// starts, so a missing one stops it here rather than at the first client.
std::string tls_file(std::string_view key, const std::string& path) {
  // The path is judged by its text before the disk is asked, so an absent setting is reported as
  // required and not as an unreadable file.
  if (path.empty()) {
    throw ConfigException("\"" + std::string(key) + "\" is required when \"TRANSPORT\" is tls.");
  }
  // What a relative path means depends on the directory the process runs in.
  if (path.front() != '/') {
    throw ConfigException("\"" + std::string(key) + "\" must be an absolute path: " + path);
  }
  // access asks only whether reading is permitted and opens nothing; errno then supplies the
  // reason shown.
  if (::access(path.c_str(), R_OK) != 0) {
    throw ConfigException("\"" + std::string(key) + "\" file " + path +
                          " cannot be read: " + std::strerror(errno));
  }
  return path;
}

// The question of an Access-Challenge when none is configured: a passcode
// always answers it, and each configured method by its word. It asks for
// the second factor only, whatever the server's append mode: the answer to
// a challenge is never read as a password.
std::string default_challenge_prompt(const std::vector<AuthMethod>& methods) {
  std::string prompt = "Enter a passcode";
  std::vector<AuthMethod> named;
  for (AuthMethod method : methods) {
    // The configured list may hold duplicates, which are dropped here: push, email, push gives
    // "Enter a passcode or type push or email:".
    if (std::find(named.begin(), named.end(), method) == named.end())
      named.push_back(method);
  }
  // The first name brings in the word "type", later ones only "or". Without names the result is
  // "Enter a passcode:".
  for (std::size_t i = 0; i < named.size(); ++i)
    prompt += std::string(i == 0 ? " or type " : " or ") + std::string(to_string(named[i]));
  return prompt + ":";
}

}  // namespace

ProxyConfig ProxyConfig::parse_section(const ConfigJson& section, const std::string&) {
  ProxyConfig proxy;
  // Read first because two later checks depend on it: an empty RADIUS_SECRET is allowed only with
  // clients, and USE_HOSTS_WHITELIST only without them.
  proxy.clients = ClientConfigParser::read(section);
  proxy.radius_secret = text_or(section, "RADIUS_SECRET", "");
  if (proxy.radius_secret.empty() && proxy.clients.empty()) {
    // Without a secret nothing shows that a request comes from a client of
    // ours, and every reply could be forged.
    throw ConfigValueException(ConfigJson(""), "RADIUS_SECRET");
  }
  // A missing key keeps the Calling-Station-Id default, null clears the attribute, and other
  // values go through parse_text_value.
  if (const ConfigJson* attr = member(section, "CLIENT_IP_ATTR")) {
    proxy.client_host_attr =
        attr->is_null() ? std::nullopt
                        : std::optional<std::string>(parse_text_value(*attr, "CLIENT_IP_ATTR"));
  }

  const ConfigJson* api = member(section, "ZOLMAR_API");
  std::string api_text = api ? render_value(*api) : std::string();
  // A missing key, a value that is not a string and a host that parse_api_host turns into empty
  // text all leave zolmar_api empty, so the one check below covers them.
  if (api && api->is_string())
    proxy.zolmar_api = parse_api_host(api_text);
  if (proxy.zolmar_api.empty()) {
    // A URL can hold a name and password before the host, so the text goes through
    // without_user_info before it is put in a message.
    throw ConfigException("\"ZOLMAR_API\" host is invalid: " +
                          platform::net::without_user_info(api_text));
  }

  proxy.auth_timeout = int_or(section, "AUTH_TIMEOUT", 90);
  proxy.use_hosts_whitelist = bool_or(section, "USE_HOSTS_WHITELIST", false);
  if (proxy.use_hosts_whitelist && !proxy.clients.empty()) {
    // Two lists of permitted senders would leave the administrator guessing
    // which one a sender needs to be on.
    throw ConfigException(
        "\"USE_HOSTS_WHITELIST\" and \"CLIENTS\" cannot be used together: CLIENTS lists the "
        "permitted RADIUS clients itself.");
  }
  if (const ConfigJson* debug = member(section, "DEBUG"))
    proxy.debug = truth(*debug);
  proxy.log_files_count = int_or(section, "REMOVE_LOGS_OLDER_THAN", 7);
  proxy.auth_log = keyword_or(section, "AUTH_LOG", proxy.auth_log, "auth log");
  proxy.duplicate_detection = bool_or(section, "DUPLICATE_DETECTION", true);
  // The field's own initial value is handed over as the default, so the 16 MiB is written in the
  // header only.
  proxy.duplicate_cache_bytes =
      limit_or(section, "DUPLICATE_CACHE_BYTES", proxy.duplicate_cache_bytes);
  proxy.max_service_calls = limit_or(section, "MAX_SERVICE_CALLS", proxy.max_service_calls);
  proxy.run_as_user = text_or(section, "RUN_AS_USER", "");
  const std::string http_proxy = text_or(section, "HTTP_PROXY", "");
  // The parser's error is rethrown as a ConfigException that names the setting, so the
  // administrator sees which key to correct.
  try {
    proxy.http_proxy = platform::net::parse_outbound_proxy(http_proxy);
  } catch (const std::invalid_argument& error) {
    throw ConfigException(std::string("\"HTTP_PROXY\" is invalid: ") + error.what());
  }
  // The remaining global settings come before the servers, so a mistake in them is reported ahead
  // of one in SERVERS.
  read_state_store(section, proxy);
  read_metrics_address(section, proxy);
  read_auth_log_syslog(section, proxy);
  read_servers(section, proxy);
  return proxy;
}

// STATE_STORE must be parsed before its two companion settings are looked at, since both are
// accepted or refused by what the parsed endpoint holds.
void ProxyConfig::read_state_store(const ConfigJson& section, ProxyConfig& proxy) {
  const std::string state_store = text_or(section, "STATE_STORE", "memory");
  if (state_store != "memory") {
    try {
      proxy.state_store = platform::redis::parse_redis_url(state_store);
    } catch (const std::invalid_argument& error) {
      throw ConfigException(std::string("\"STATE_STORE\" is invalid: ") + error.what());
    }
  }
  proxy.state_store_ca = text_or(section, "STATE_STORE_CA", "");
  // The test for a value comes first and guards the access to tls. With STATE_STORE left at
  // "memory" and a CA file given, state_store has no value and the CA setting is refused instead
  // of being silently ignored.
  if (!proxy.state_store_ca.empty() && !(proxy.state_store && proxy.state_store->tls)) {
    throw ConfigException(
        "\"STATE_STORE_CA\" is invalid: it applies to a rediss:// or rediss-sentinel:// "
        "STATE_STORE only");
  }
  const std::string sentinel_password = text_or(section, "STATE_STORE_SENTINEL_PASSWORD", "");
  // An empty password counts as not given and leaves the parsed endpoint as it is.
  if (!sentinel_password.empty()) {
    if (!(proxy.state_store && proxy.state_store->sentinels)) {
      throw ConfigException(
          "\"STATE_STORE_SENTINEL_PASSWORD\" is invalid: it applies to a redis-sentinel:// or "
          "rediss-sentinel:// STATE_STORE only");
    }
    proxy.state_store->sentinels->password = sentinel_password;
  }
}

void ProxyConfig::read_metrics_address(const ConfigJson& section, ProxyConfig& proxy) {
  const std::string metrics_address = text_or(section, "METRICS_ADDRESS", "");
  if (!metrics_address.empty()) {
    // The two throws inside the block are caught by its own handler, so they get the same prefix
    // and hint as an error from parse_authority: "localhost:9812" has a port but ends as "the host
    // must be an IP address".
    try {
      platform::net::Authority address = platform::net::parse_authority(metrics_address);
      if (!address.port)
        throw std::invalid_argument("no port");
      // Bound at start-up as given: a name would need resolving, and could
      // stand for several addresses.
      if (!platform::net::is_ip_address(address.host))
        throw std::invalid_argument("the host must be an IP address");
      proxy.metrics_address = std::move(address);
    } catch (const std::invalid_argument& error) {
      // The text itself is not repeated: like HTTP_PROXY it could hold a
      // password someone put there by mistake.
      throw ConfigException(std::string("\"METRICS_ADDRESS\" is invalid: ") + error.what() +
                            " (expected an IP address and a port, e.g. 127.0.0.1:9812)");
    }
  }
}

void ProxyConfig::read_auth_log_syslog(const ConfigJson& section, ProxyConfig& proxy) {
  const std::string target = text_or(section, "AUTH_LOG_SYSLOG", "");
  if (target.empty())
    return;
  // Here failure comes back as a value and not as an exception, so the result must be tested
  // before value() is taken.
  auto parsed = platform::syslog::parse_syslog_target(target);
  if (!parsed)
    throw ConfigException("\"AUTH_LOG_SYSLOG\" is invalid: " + parsed.refusal());
  proxy.auth_log_syslog = std::move(parsed).value();
}

void ProxyConfig::read_servers(const ConfigJson& section, ProxyConfig& proxy) {
  const ConfigJson* servers = member(section, "SERVERS");
  // An empty object is not counted as no server: it goes on as a single entry and is judged by its
  // settings.
  if (!servers || servers->is_null() || (servers->is_array() && servers->empty())) {
    throw ConfigException("You must provide at least one server inside \"PROXY\" section!");
  }
  // SERVERS may be an array or one bare entry. Array entries are numbered from 1 in file order,
  // and a bare one is number 1. A plain text also takes the second path and is then refused by
  // create_server_config as server 1.
  if (servers->is_array()) {
    std::size_t number = 1;
    for (const auto& server : *servers)
      proxy.servers.push_back(create_server_config(server, number++));
  } else {
    proxy.servers.push_back(create_server_config(*servers, 1));
  }
}

ServerConfig ProxyConfig::create_server_config(const ConfigJson& server, std::size_t number) {
  if (!server.is_object()) {
    throw ConfigException("Server " + std::to_string(number) +
                          " inside \"PROXY\" section must be a JSON object!");
  }
  // In this order: the first refusal is the one reported.
  ServerConfig config;
  // Apart from the reporting order, later steps need earlier results: read_request_handling takes
  // a default from the mode and builds the prompt from auth_methods.
  read_listener(server, config);
  read_mode(server, config);
  read_auth_sources(server, config);
  read_service_credentials(server, config);
  read_second_factor(server, config);
  read_request_handling(server, config);
  read_limits(server, config);
  // Built last, because it quotes the mode, host and port as they stand once defaults have been
  // applied.
  config.name = "Server " + std::to_string(number) + " \"" + std::string(to_string(config.mode)) +
                "\" (" + platform::net::authority_text(config.host, config.port) + ")";
  return config;
}

void ProxyConfig::read_listener(const ConfigJson& server, ServerConfig& config) {
  if (const ConfigJson* ip = member(server, "IP")) {
    // A value that is not a string gives a null pointer and falls into the same refusal as a
    // malformed address. An empty string passes and leaves host empty, just as a missing IP does.
    const std::string* text = ip->is_string() ? &ip->get_ref<const std::string&>() : nullptr;
    if (!text || (!text->empty() && !is_ip_valid(*text) && !is_ipv6_valid(*text))) {
      throw ConfigException("Invalid server IP address: " + render_value(*ip));
    }
    config.host = ip->get<std::string>();
  }
  const std::string transport = text_or(server, "TRANSPORT", "udp");
  if (transport == "tls") {
    config.transport = ListenerTransport::tls;
  } else if (transport != "udp") {
    throw ConfigException("Unknown transport: " + transport +
                          ". Valid options are: ['udp', 'tls']");
  }
  // The default follows the transport read above: without PORT, tls gets 2083 and udp 1812.
  config.port = int_or(server, "PORT", config.transport == ListenerTransport::tls ? 2083 : 1812);
  // Read whatever the transport, so that they are known keys; used for tls.
  const std::string cert_file = text_or(server, "TLS_CERT_FILE", "");
  const std::string key_file = text_or(server, "TLS_KEY_FILE", "");
  const std::string client_ca_file = text_or(server, "TLS_CLIENT_CA_FILE", "");
  const ConfigJson* names = member(server, "TLS_CLIENT_NAMES");
  // A udp server stops here with its tls settings empty, so certificate paths left in its entry
  // are not checked and cannot stop the start.
  if (config.transport != ListenerTransport::tls)
    return;
  config.tls.cert_file = tls_file("TLS_CERT_FILE", cert_file);
  config.tls.key_file = tls_file("TLS_KEY_FILE", key_file);
  config.tls.client_ca_file = tls_file("TLS_CLIENT_CA_FILE", client_ca_file);
  if (names) {
    config.tls.client_names = split_comma_separated_string(*names, "TLS_CLIENT_NAMES");
    // One empty name refuses the whole list.
    for (const std::string& name : config.tls.client_names) {
      if (name.empty())
        throw ConfigValueException(*names, "TLS_CLIENT_NAMES");
    }
  }
}

void ProxyConfig::read_mode(const ConfigJson& server, ServerConfig& config) {
  config.mode = keyword_or(server, "MODE", config.mode, "proxy mode");
}

void ProxyConfig::read_auth_sources(const ConfigJson& server, ServerConfig& config) {
  const ConfigJson* sources = member(server, "AUTH_SOURCE");
  // A missing AUTH_SOURCE is passed on as empty text, so the splitter gives both cases the same
  // answer.
  config.auth_sources_names =
      split_comma_separated_string(sources ? *sources : ConfigJson(""), "AUTH_SOURCE");
  config.use_append_mode = bool_or(server, "USE_APPEND_MODE", false);
  config.append_mode_separator = text_or(server, "APPEND_MODE_SEPARATOR", ",");
}

void ProxyConfig::read_service_credentials(const ConfigJson& server, ServerConfig& config) {
  const ConfigJson* token = member(server, "ZOLMAR_TOKEN");
  const ConfigJson* secret = member(server, "ZOLMAR_SECRET");
  // Both values are needed together, so lacking either one is refused, with a message that does
  // not say which.
  if (!token || token->is_null() || !secret || secret->is_null()) {
    throw ConfigException("Empty Zolmar token and secret!");
  }
  config.zolmar_token = parse_text_value(*token, "ZOLMAR_TOKEN");
  config.zolmar_secret = parse_text_value(*secret, "ZOLMAR_SECRET");
}

void ProxyConfig::read_second_factor(const ConfigJson& server, ServerConfig& config) {
  // Every name must be a method first; only then is TOTP refused, so
  // "totp,sms" reports the unknown "sms".
  const ConfigJson* methods = member(server, "AUTH_METHOD");
  for (const std::string& name :
       split_comma_separated_string(methods ? *methods : ConfigJson(""), "AUTH_METHOD")) {
    auto method = StringEnum<AuthMethod>::get_by_value(name);
    if (!method) {
      throw ConfigException("Unknown auth method: " + name +
                            ". Valid options are: " + std::string(CONFIGURABLE_METHODS));
    }
    config.auth_methods.push_back(*method);
  }
  // A second pass over the finished list: with "push,totp" the loop above accepts both names and
  // this one refuses totp. Later steps, the challenge prompt among them, can rely on totp being
  // absent.
  for (AuthMethod method : config.auth_methods) {
    if (method == AuthMethod::totp) {
      throw ConfigException(
          "TOTP cannot be used as a default authentication method! Please remove it from "
          "server's \"AUTH_METHOD\" configuration.");
    }
  }
  config.fail_mode = keyword_or(server, "FAIL_MODE", config.fail_mode, "fail mode");
  if (const ConfigJson* as_email = member(server, "USE_USERNAME_AS_EMAIL")) {
    // JSON truth again, as for DEBUG: the text "false" turns it on.
    config.use_username_as_email = truth(*as_email);
  }
}

void ProxyConfig::read_request_handling(const ConfigJson& server, ServerConfig& config) {
  config.radius_class_attr = text_or(server, "RADIUS_CLASS_ATTR", "");
  // An attribute's length byte also counts its type and length bytes, hence 255 - 2 = 253. size()
  // counts bytes and not characters: 127 letters of two UTF-8 bytes each make 254 and are refused.
  if (config.radius_class_attr.size() > MAX_ATTRIBUTE_OCTETS) {
    throw ConfigValueException(ConfigJson(config.radius_class_attr), "RADIUS_CLASS_ATTR");
  }
  config.reply_messages = bool_or(server, "REPLY_MESSAGES", true);
  config.challenge_prompt = text_or(server, "CHALLENGE_PROMPT", "");
  if (config.challenge_prompt.size() > MAX_ATTRIBUTE_OCTETS) {
    throw ConfigValueException(ConfigJson(config.challenge_prompt), "CHALLENGE_PROMPT");
  }
  // Filled in after the length check because the built text is short: 39 bytes with push and
  // email.
  if (config.challenge_prompt.empty())
    config.challenge_prompt = default_challenge_prompt(config.auth_methods);
  // Only the default depends on the mode; a configured value decides in either direction.
  config.require_message_authenticator =
      bool_or(server, "REQUIRE_MESSAGE_AUTHENTICATOR", config.mode == ServerMode::no_cred);
  config.limit_proxy_state = bool_or(server, "LIMIT_PROXY_STATE", false);
}

void ProxyConfig::read_limits(const ConfigJson& server, ServerConfig& config) {
  // As with the global limits, the values already in config serve as defaults, so a changed
  // default belongs in ServerConfig and not here.
  config.max_pending_authentications =
      limit_or(server, "MAX_PENDING_AUTHENTICATIONS", config.max_pending_authentications);
  config.max_joined_requests = limit_or(server, "MAX_JOINED_REQUESTS", config.max_joined_requests);
  config.max_challenge_states =
      limit_or(server, "MAX_CHALLENGE_STATES", config.max_challenge_states);
  config.max_challenge_states_per_user =
      limit_or(server, "MAX_CHALLENGE_STATES_PER_USER", config.max_challenge_states_per_user);
  config.max_primary_checks = limit_or(server, "MAX_PRIMARY_CHECKS", config.max_primary_checks);
}

}  // namespace zolmar
