#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_test_support.hpp"

namespace zolmar {
namespace {

using testing::make_config;
using testing::minimal_json;
using testing::refusal;
using Json = ConfigJson;

Json& server(Json& json) {
  return json["PROXY"]["SERVERS"];
}

struct RefusalCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::string message;
};

const std::string AUTH_SOURCE_TAIL =
    ". Make sure to use valid values: [RADIUS | LDAP] for your auth source. If you have more than "
    "1 "
    "auth source of the same type, suffix their names with \"_\" (underscore) e.g. \"LDAP_2\".";

TEST(ConfigTest, RefusalMessages) {
  const RefusalCase cases[] = {
      {"no PROXY", [](Json& j) { j.erase("PROXY"); }, "Section: PROXY not found in config file!"},
      {"PROXY null", [](Json& j) { j["PROXY"] = nullptr; },
       "Section: PROXY not found in config file!"},
      {"PROXY empty text", [](Json& j) { j["PROXY"] = ""; },
       "Section: PROXY not found in config file!"},
      {"ZOLMAR_API missing", [](Json& j) { j["PROXY"].erase("ZOLMAR_API"); },
       "\"ZOLMAR_API\" host is invalid: "},
      {"ZOLMAR_API bad", [](Json& j) { j["PROXY"]["ZOLMAR_API"] = "not a host"; },
       "\"ZOLMAR_API\" host is invalid: not a host"},
      {"ZOLMAR_API number", [](Json& j) { j["PROXY"]["ZOLMAR_API"] = 5; },
       "\"ZOLMAR_API\" host is invalid: 5"},
      {"HTTP_PROXY with a password",
       [](Json& j) { j["PROXY"]["HTTP_PROXY"] = "http://user:hunter2@proxy.test:3128"; },
       "\"HTTP_PROXY\" is invalid: invalid outbound proxy URL: user information is not "
       "supported"},
      {"HTTP_PROXY https", [](Json& j) { j["PROXY"]["HTTP_PROXY"] = "https://proxy.test"; },
       "\"HTTP_PROXY\" is invalid: invalid outbound proxy URL: the scheme must be http"},
      {"STATE_STORE other scheme", [](Json& j) { j["PROXY"]["STATE_STORE"] = "memcached://h"; },
       "\"STATE_STORE\" is invalid: it must be \"memory\" or a redis://, rediss://, "
       "redis-sentinel:// or rediss-sentinel:// URL"},
      {"STATE_STORE bad port",
       [](Json& j) { j["PROXY"]["STATE_STORE"] = "redis://:hunter2@store:99999"; },
       "\"STATE_STORE\" is invalid: the port is not a number from 1 to 65535"},
      {"STATE_STORE_CA without TLS",
       [](Json& j) {
         j["PROXY"]["STATE_STORE"] = "redis://store";
         j["PROXY"]["STATE_STORE_CA"] = "/etc/ca.pem";
       },
       "\"STATE_STORE_CA\" is invalid: it applies to a rediss:// or rediss-sentinel:// "
       "STATE_STORE only"},
      {"STATE_STORE_SENTINEL_PASSWORD without sentinels",
       [](Json& j) {
         j["PROXY"]["STATE_STORE"] = "redis://store";
         j["PROXY"]["STATE_STORE_SENTINEL_PASSWORD"] = "hunter2";
       },
       "\"STATE_STORE_SENTINEL_PASSWORD\" is invalid: it applies to a redis-sentinel:// or "
       "rediss-sentinel:// STATE_STORE only"},
      {"STATE_STORE sentinels without a master name",
       [](Json& j) { j["PROXY"]["STATE_STORE"] = "redis-sentinel://:hunter2@s1:26379,s2"; },
       "\"STATE_STORE\" is invalid: the master name is missing (.../master-name[/db])"},
      {"METRICS_ADDRESS without a port",
       [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "127.0.0.1"; },
       "\"METRICS_ADDRESS\" is invalid: no port (expected an IP address and a port, e.g. "
       "127.0.0.1:9812)"},
      {"METRICS_ADDRESS a name", [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "localhost:9812"; },
       "\"METRICS_ADDRESS\" is invalid: the host must be an IP address (expected an IP address "
       "and a port, e.g. 127.0.0.1:9812)"},
      {"METRICS_ADDRESS port 0", [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "127.0.0.1:0"; },
       "\"METRICS_ADDRESS\" is invalid: invalid port (expected an IP address and a port, e.g. "
       "127.0.0.1:9812)"},
      {"METRICS_ADDRESS IPv6 without brackets",
       [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "::1:9812"; },
       "\"METRICS_ADDRESS\" is invalid: no host (expected an IP address and a port, e.g. "
       "127.0.0.1:9812)"},
      {"METRICS_ADDRESS with a password",
       [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "user:hunter2@127.0.0.1:9812"; },
       "\"METRICS_ADDRESS\" is invalid: user information is not supported (expected an IP "
       "address and a port, e.g. 127.0.0.1:9812)"},
      {"AUTH_LOG_SYSLOG without a scheme",
       [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = "logs.example.net:514"; },
       "\"AUTH_LOG_SYSLOG\" is invalid: expected udp://host:port, tcp://host:port or "
       "unix:/path"},
      {"AUTH_LOG_SYSLOG without a port",
       [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = "tcp://logs.example.net"; },
       "\"AUTH_LOG_SYSLOG\" is invalid: no port"},
      {"AUTH_LOG_SYSLOG relative path", [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = "unix:log"; },
       "\"AUTH_LOG_SYSLOG\" is invalid: the socket path must be absolute"},
      {"AUTH_LOG_SYSLOG a truth", [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = true; },
       "Invalid config value type: true provided for field AUTH_LOG_SYSLOG in section PROXY. "
       "Expected a text."},
      {"AUTH_LOG", [](Json& j) { j["PROXY"]["AUTH_LOG"] = "syslog"; },
       "Unknown auth log: syslog. Valid options are: [file | off]"},
      {"AUTH_LOG false", [](Json& j) { j["PROXY"]["AUTH_LOG"] = false; },
       "Unknown auth log: false. Valid options are: [file | off]"},
      {"SERVERS missing", [](Json& j) { j["PROXY"].erase("SERVERS"); },
       "You must provide at least one server inside \"PROXY\" section!"},
      {"SERVERS null", [](Json& j) { j["PROXY"]["SERVERS"] = nullptr; },
       "You must provide at least one server inside \"PROXY\" section!"},
      {"SERVERS []", [](Json& j) { j["PROXY"]["SERVERS"] = Json::array(); },
       "You must provide at least one server inside \"PROXY\" section!"},
      {"IP out of range", [](Json& j) { server(j)["IP"] = "192.0.2.300"; },
       "Invalid server IP address: 192.0.2.300"},
      {"IP IPv6 zone", [](Json& j) { server(j)["IP"] = "fe80::1%eth0"; },
       "Invalid server IP address: fe80::1%eth0"},
      {"IP number", [](Json& j) { server(j)["IP"] = 10; }, "Invalid server IP address: 10"},
      {"MODE", [](Json& j) { server(j)["MODE"] = "fast"; },
       "Unknown proxy mode: fast. Valid options are: [standard | challenge | nocred]"},
      {"MODE null", [](Json& j) { server(j)["MODE"] = nullptr; },
       "Unknown proxy mode: null. Valid options are: [standard | challenge | nocred]"},
      {"token missing", [](Json& j) { server(j).erase("ZOLMAR_TOKEN"); },
       "Empty Zolmar token and secret!"},
      {"secret null", [](Json& j) { server(j)["ZOLMAR_SECRET"] = nullptr; },
       "Empty Zolmar token and secret!"},
      {"secret empty text (object form)", [](Json& j) { server(j)["ZOLMAR_SECRET"] = ""; },
       "Empty Zolmar token and secret!"},
      {"method unknown", [](Json& j) { server(j)["AUTH_METHOD"] = "sms"; },
       "Unknown auth method: sms. Valid options are: ['push', 'email']"},
      {"method missing", [](Json& j) { server(j).erase("AUTH_METHOD"); },
       "Unknown auth method: . Valid options are: ['push', 'email']"},
      {"method empty piece", [](Json& j) { server(j)["AUTH_METHOD"] = "push,"; },
       "Unknown auth method: . Valid options are: ['push', 'email']"},
      {"method totp", [](Json& j) { server(j)["AUTH_METHOD"] = "push,TOTP"; },
       "TOTP cannot be used as a default authentication method! Please remove it from server's "
       "\"AUTH_METHOD\" configuration."},
      {"unknown before totp", [](Json& j) { server(j)["AUTH_METHOD"] = "totp,sms"; },
       "Unknown auth method: sms. Valid options are: ['push', 'email']"},
      {"method []", [](Json& j) { server(j)["AUTH_METHOD"] = Json::array(); },
       "Invalid config value: [] provided for field AUTH_METHOD in section PROXY."},
      {"FAIL_MODE", [](Json& j) { server(j)["FAIL_MODE"] = "open"; },
       "Unknown fail mode: open. Valid options are: [bypass | deny]"},
      {"auth source prefix", [](Json& j) { server(j)["AUTH_SOURCE"] = "AD"; },
       "Server 1 \"standard\" (:1812): Cannot determine auth source from string: AD" +
           AUTH_SOURCE_TAIL},
      {"auth source prefix before _", [](Json& j) { server(j)["AUTH_SOURCE"] = "AD_LDAP"; },
       "Server 1 \"standard\" (:1812): Cannot determine auth source from string: AD" +
           AUTH_SOURCE_TAIL},
      {"auth source missing", [](Json& j) { server(j).erase("AUTH_SOURCE"); },
       "Server 1 \"standard\" (:1812): Cannot determine auth source from string: " +
           AUTH_SOURCE_TAIL},
      {"section missing", [](Json& j) { server(j)["AUTH_SOURCE"] = "LDAP, RADIUS_2"; },
       "Section: RADIUS_2 not found in config file!"},
      {"section name is exact", [](Json& j) { server(j)["AUTH_SOURCE"] = "ldap"; },
       "Section: ldap not found in config file!"},
      {"SERVER_IP missing",
       [](Json& j) {
         server(j)["AUTH_SOURCE"] = "RADIUS_X";
         j["RADIUS_X"] = {{"SECRET", "s"}};
       },
       "Empty \"SERVER_IP\" value inside RADIUS section!"},
      {"HOST missing",
       [](Json& j) {
         j["LDAP"] = {{"HOST", ""}};
       },
       "Empty \"HOST\" value inside LDAP section."},
      {"TRANSPORT_TYPE", [](Json& j) { j["LDAP"]["TRANSPORT_TYPE"] = "tls"; },
       "Unknown transport type: tls. Valid options are: [plain | starttls | ssl]"},
      {"PORT text", [](Json& j) { server(j)["PORT"] = "18l2"; },
       "Invalid config value: 18l2 provided for field PORT in section PROXY."},
      {"section TIMEOUT",
       [](Json& j) {
         server(j)["AUTH_SOURCE"] = "LDAP_2";
         j["LDAP_2"] = {{"HOST", "h"}, {"TIMEOUT", "ten"}};
       },
       "Invalid config value: ten provided for field TIMEOUT in section LDAP_2."},
      {"RADIUS_SECRET missing", [](Json& j) { j["PROXY"].erase("RADIUS_SECRET"); },
       "Invalid config value provided for field RADIUS_SECRET in section PROXY."},
      {"RADIUS_SECRET empty", [](Json& j) { j["PROXY"]["RADIUS_SECRET"] = ""; },
       "Invalid config value provided for field RADIUS_SECRET in section PROXY."},
      {"RADIUS_CLASS_ATTR over 253 octets",
       [](Json& j) { server(j)["RADIUS_CLASS_ATTR"] = std::string(254, 'c'); },
       "Invalid config value: " + std::string(254, 'c') +
           " provided for field RADIUS_CLASS_ATTR in section PROXY."},
      {"limit zero", [](Json& j) { server(j)["MAX_PENDING_AUTHENTICATIONS"] = 0; },
       "Invalid config value: 0 provided for field MAX_PENDING_AUTHENTICATIONS in section PROXY."},
      {"limit negative", [](Json& j) { j["PROXY"]["MAX_SERVICE_CALLS"] = "-5"; },
       "Invalid config value: -5 provided for field MAX_SERVICE_CALLS in section PROXY."},
      {"limit of the wrong kind", [](Json& j) { j["PROXY"]["DUPLICATE_CACHE_BYTES"] = true; },
       "Invalid config value type: true provided for field DUPLICATE_CACHE_BYTES in section "
       "PROXY. Expected an integer."},
      {"CUSTOM_FILTER that does not parse", [](Json& j) { j["LDAP"]["CUSTOM_FILTER"] = "(cn=a"; },
       "Invalid config value: (cn=a provided for field CUSTOM_FILTER in section LDAP. Invalid LDAP "
       "filter \"(cn=a\" at position 5: expected ')'"},
      {"boolean text", [](Json& j) { server(j)["USE_APPEND_MODE"] = "yes"; },
       "Invalid config value: yes provided for field USE_APPEND_MODE in section PROXY."},
      {"boolean text with blanks", [](Json& j) { j["PROXY"]["USE_HOSTS_WHITELIST"] = " true"; },
       "Invalid config value:  true provided for field USE_HOSTS_WHITELIST in section PROXY."},
      {"duplicate detection text", [](Json& j) { j["PROXY"]["DUPLICATE_DETECTION"] = "on"; },
       "Invalid config value: on provided for field DUPLICATE_DETECTION in section PROXY."},
      {"require Message-Authenticator number",
       [](Json& j) { server(j)["REQUIRE_MESSAGE_AUTHENTICATOR"] = 1; },
       "Invalid config value type: 1 provided for field REQUIRE_MESSAGE_AUTHENTICATOR in section "
       "PROXY. Expected true or false."},
      {"prompt longer than one attribute",
       [](Json& j) { server(j)["CHALLENGE_PROMPT"] = std::string(254, 'p'); },
       "Invalid config value: " + std::string(254, 'p') +
           " provided for field CHALLENGE_PROMPT in section PROXY."},
      {"reply messages text", [](Json& j) { server(j)["REPLY_MESSAGES"] = "no"; },
       "Invalid config value: no provided for field REPLY_MESSAGES in section PROXY."},
      {"limit Proxy-State null", [](Json& j) { server(j)["LIMIT_PROXY_STATE"] = nullptr; },
       "Invalid config value type: null provided for field LIMIT_PROXY_STATE in section PROXY. "
       "Expected true or false."},
      {"list of names: number", [](Json& j) { server(j)["AUTH_SOURCE"] = 3; },
       "Invalid config value: 3 provided for field AUTH_SOURCE in section PROXY."},
      {"list of names: object",
       [](Json& j) {
         server(j)["AUTH_SOURCE"] = {{"a", 1}};
       },
       "Invalid config value: {\"a\":1} provided for field AUTH_SOURCE in section PROXY."},
      {"integer beyond 64 bits",
       [](Json& j) { j["PROXY"]["AUTH_TIMEOUT"] = "99999999999999999999"; },
       "Invalid config value: 99999999999999999999 provided for field AUTH_TIMEOUT in section "
       "PROXY."},
      // Wrong JSON kinds: our own messages, same shape.
      {"integer null", [](Json& j) { j["PROXY"]["AUTH_TIMEOUT"] = nullptr; },
       "Invalid config value type: null provided for field AUTH_TIMEOUT in section PROXY. "
       "Expected an integer."},
      {"integer boolean", [](Json& j) { server(j)["PORT"] = true; },
       "Invalid config value type: true provided for field PORT in section PROXY. Expected an "
       "integer."},
      {"boolean number", [](Json& j) { j["LDAP"]["TIMEOUT"] = Json::array({1}); },
       "Invalid config value type: [1] provided for field TIMEOUT in section LDAP. Expected an "
       "integer."},
      {"boolean number", [](Json& j) { server(j)["USE_APPEND_MODE"] = 1; },
       "Invalid config value type: 1 provided for field USE_APPEND_MODE in section PROXY. "
       "Expected true or false."},
      {"list element",
       [](Json& j) {
         server(j)["AUTH_METHOD"] = Json::array({"push", 2});
       },
       "Invalid config value type: 2 provided for field AUTH_METHOD in section PROXY. Expected a "
       "list of texts."},
      {"text key list", [](Json& j) { j["LDAP"]["SEARCH_DN"] = Json::array({"dc=x"}); },
       "Invalid config value type: [\"dc=x\"] provided for field SEARCH_DN in section LDAP. "
       "Expected a text."},
      {"text key null", [](Json& j) { server(j)["APPEND_MODE_SEPARATOR"] = nullptr; },
       "Invalid config value type: null provided for field APPEND_MODE_SEPARATOR in section "
       "PROXY. Expected a text."},
      {"top level not an object", [](Json& j) { j = Json::array({j}); },
       "The configuration file must hold a JSON object!"},
      {"PROXY not an object", [](Json& j) { j["PROXY"] = Json::array(); },
       "Section: PROXY must be a JSON object!"},
      {"section not an object", [](Json& j) { j["LDAP"] = "ldap.example.com"; },
       "Section: LDAP must be a JSON object!"},
      {"server not an object",
       [](Json& j) {
         server(j) = Json::array({server(j), 5});
       },
       "Server 2 inside \"PROXY\" section must be a JSON object!"},
      {"CLIENT_IP_ATTR unknown", [](Json& j) { j["PROXY"]["CLIENT_IP_ATTR"] = "Client-IP"; },
       "Attribute \"Client-IP\" given in field CLIENT_IP_ATTR in section PROXY is not defined in "
       "the RADIUS dictionary!"},
      {"EMAIL_ATTR_NAME unknown",
       [](Json& j) {
         server(j)["AUTH_SOURCE"] = "RADIUS";
         j["RADIUS"] = {{"SERVER_IP", "192.0.2.1"}, {"EMAIL_ATTR_NAME", "Mail"}};
       },
       "Attribute \"Mail\" given in field EMAIL_ATTR_NAME in section RADIUS is not defined in the "
       "RADIUS dictionary!"},
  };
  ASSERT_EQ(refusal(minimal_json()), "<parsed>");
  for (const auto& c : cases) {
    Json json = minimal_json();
    c.edit(json);
    EXPECT_EQ(refusal(json), c.message) << c.name;
  }
}

// Several faults in one file: the first in parse order is reported.
TEST(ConfigTest, ReportsTheFirstFaultInParseOrder) {
  Json json = minimal_json();
  json["LDAP"] = {{"TIMEOUT", "ten"}};  // invalid section...
  Json second = server(json);
  second["PORT"] = "x";  // ...and an invalid second server
  server(json) = Json::array({server(json), second});
  EXPECT_EQ(refusal(json), "Invalid config value: x provided for field PORT in section PROXY.");

  // Within a server the keys go in order: IP before MODE before the token.
  json = minimal_json();
  server(json)["MODE"] = "x";
  server(json)["IP"] = "x";
  server(json).erase("ZOLMAR_TOKEN");
  EXPECT_EQ(refusal(json), "Invalid server IP address: x");

  // Dictionary checks come after every other check.
  json = minimal_json();
  json["PROXY"]["CLIENT_IP_ATTR"] = "Nope";
  json["LDAP"]["TRANSPORT_TYPE"] = "x";
  EXPECT_EQ(refusal(json),
            "Unknown transport type: x. Valid options are: [plain | starttls | ssl]");
}

TEST(ConfigTest, SectionsOnlyNocredServersNameAreNeverRead) {
  Json json = minimal_json();
  Json nocred = server(json);
  nocred["MODE"] = "nocred";
  nocred["AUTH_SOURCE"] = "RADIUS_BROKEN, MISSING, AD";
  server(json) = Json::array({server(json), nocred});
  json["RADIUS_BROKEN"] = {{"PORT", "x"}};
  json["UNUSED_LDAP"] = 5;
  Config config = make_config(json);
  EXPECT_EQ(config.items().size(), 1u);
  EXPECT_TRUE(config.contains("LDAP"));
  EXPECT_FALSE(config.contains("RADIUS_BROKEN"));
  EXPECT_EQ(config["RADIUS_BROKEN"], nullptr);

  Json only_nocred = minimal_json();
  server(only_nocred)["MODE"] = "NoCred";
  server(only_nocred).erase("AUTH_SOURCE");
  only_nocred.erase("LDAP");
  Config nocred_config = make_config(only_nocred);
  EXPECT_TRUE(nocred_config.items().empty());
  EXPECT_EQ(nocred_config.proxy().servers.at(0).auth_sources_names, std::vector<std::string>{""});
}

// Secret values never reach a message, whatever is wrong with them.
TEST(ConfigTest, SecretValuesStayOutOfMessages) {
  const std::string leak = "hunter2-leak";
  const std::function<void(Json&)> edits[] = {
      [&](Json& j) { j["PROXY"]["RADIUS_SECRET"] = Json::array({leak}); },
      [&](Json& j) {
        server(j)["ZOLMAR_SECRET"] = {{"value", leak}};
      },
      [&](Json& j) { server(j)["ZOLMAR_TOKEN"] = Json::array({leak}); },
      [&](Json& j) { j["LDAP"]["ACCESS_USER_PASSWORD"] = Json::array({leak}); },
      [&](Json& j) {
        server(j)["AUTH_SOURCE"] = "RADIUS";
        j["RADIUS"] = {{"SERVER_IP", "192.0.2.1"}, {"SECRET", Json::array({leak})}};
      },
  };
  for (const auto& edit : edits) {
    Json json = minimal_json();
    edit(json);
    std::string message = refusal(json);
    EXPECT_EQ(message.find(leak), std::string::npos) << message;
    EXPECT_NE(message.find("Invalid config value type provided for field"), std::string::npos)
        << message;
  }
}

// A URL may carry a user and password before its host; no refusal of
// ZOLMAR_API, HTTP_PROXY or STATE_STORE shows them, whatever is wrong with
// the value. Where the value is quoted, its user information reads "***".
TEST(ConfigTest, UrlUserInformationStaysOutOfMessages) {
  const struct {
    const char* key;
    Json value;
    std::string message;  // "" where only the absence of the secret is checked
  } cases[] = {
      {"ZOLMAR_API", "https://user:hunter2@api.example.com",
       "\"ZOLMAR_API\" host is invalid: https://***@api.example.com"},
      {"ZOLMAR_API", "https://user:hunter2@api.example.com:443/v1/",
       "\"ZOLMAR_API\" host is invalid: https://***@api.example.com:443/v1/"},
      {"ZOLMAR_API", "user:hunter2@api.example.com",
       "\"ZOLMAR_API\" host is invalid: ***@api.example.com"},
      {"ZOLMAR_API", "https://hunter2@api.example.com",
       "\"ZOLMAR_API\" host is invalid: https://***@api.example.com"},
      // A '/' in the password ends the authority as a URL is read; still masked.
      {"ZOLMAR_API", "https://user:hun/ter2@api.example.com",
       "\"ZOLMAR_API\" host is invalid: https://***@api.example.com"},
      {"ZOLMAR_API",
       Json::array({"https://user:hunter2@api.example.com", "https://u2:hunter2@h.example"}),
       "\"ZOLMAR_API\" host is invalid: [\"https://***@h.example\"]"},
      {"HTTP_PROXY", "http://user:hunter2@proxy.test:3128", ""},
      {"HTTP_PROXY", "http://user:hunter2@proxy.test:port", ""},
      {"HTTP_PROXY", "https://user:hunter2@proxy.test", ""},
      {"HTTP_PROXY", Json::array({"http://user:hunter2@proxy.test"}),
       "Invalid config value type: [\"http://***@proxy.test\"] provided for field HTTP_PROXY "
       "in section PROXY. Expected a text."},
      {"STATE_STORE", "redis://:hunter2@store:99999", ""},
      {"STATE_STORE", "rediss://user:hunter2@store/db", ""},
      {"STATE_STORE", "redis://user:hunter2%zz@store", ""},
      {"STATE_STORE", "memcached://user:hunter2@store", ""},
      {"STATE_STORE", "redis-sentinel://user:hunter2@s1:26379,,s2/mymaster", ""},
      {"STATE_STORE", "rediss-sentinel://:hunter2@s1:0/mymaster", ""},
      {"STATE_STORE_SENTINEL_PASSWORD", Json::array({"hunter2"}), ""},
      {"STATE_STORE", Json{{"url", "redis://:hunter2@store"}},
       "Invalid config value type: {\"url\":\"redis://***@store\"} provided for field "
       "STATE_STORE in section PROXY. Expected a text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    Json json = minimal_json();
    json["PROXY"][c.key] = c.value;
    const std::string message = refusal(json);
    EXPECT_NE(message, "<parsed>");
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    EXPECT_EQ(message.find("ter2"), std::string::npos) << message;
    EXPECT_NE(message.find(c.key), std::string::npos) << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(ConfigTest, Defaults) {
  Config config = make_config(minimal_json());
  const ProxyConfig& proxy = config.proxy();
  EXPECT_EQ(proxy.radius_secret, "radius-secret-16chars");
  EXPECT_EQ(proxy.client_host_attr, "Calling-Station-Id");
  EXPECT_EQ(proxy.zolmar_api, "https://api.example.com");
  EXPECT_EQ(proxy.auth_timeout, 90);
  EXPECT_FALSE(proxy.use_hosts_whitelist);
  EXPECT_FALSE(proxy.debug);
  EXPECT_EQ(proxy.log_files_count, 7);
  EXPECT_EQ(proxy.auth_log, AuthLogMode::file);
  EXPECT_TRUE(proxy.duplicate_detection);
  EXPECT_EQ(proxy.duplicate_cache_bytes, 16 * 1024 * 1024);
  EXPECT_EQ(proxy.max_service_calls, 1000);
  EXPECT_EQ(proxy.run_as_user, "");
  EXPECT_FALSE(proxy.state_store.has_value());
  EXPECT_EQ(proxy.metrics_address, std::nullopt);
  EXPECT_EQ(proxy.auth_log_syslog, std::nullopt);
  ASSERT_EQ(proxy.servers.size(), 1u);

  const ServerConfig& s = proxy.servers[0];
  EXPECT_EQ(s.name, "Server 1 \"standard\" (:1812)");
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.port, 1812);
  EXPECT_EQ(s.mode, ServerMode::standard);
  EXPECT_EQ(s.auth_sources_names, std::vector<std::string>{"LDAP"});
  EXPECT_FALSE(s.use_append_mode);
  EXPECT_EQ(s.append_mode_separator, ",");
  EXPECT_EQ(s.zolmar_token, "token-1");
  EXPECT_EQ(s.zolmar_secret, "secret-1");
  EXPECT_EQ(s.fail_mode, FailMode::bypass);
  EXPECT_EQ(s.auth_methods, std::vector<AuthMethod>{AuthMethod::push});
  EXPECT_EQ(s.radius_class_attr, "");
  EXPECT_TRUE(s.reply_messages);
  EXPECT_EQ(s.challenge_prompt, "Enter a passcode or type push:");
  EXPECT_FALSE(s.use_username_as_email);
  EXPECT_FALSE(s.require_message_authenticator);
  EXPECT_FALSE(s.limit_proxy_state);
  EXPECT_EQ(s.max_pending_authentications, 10000);
  EXPECT_EQ(s.max_joined_requests, 8);
  EXPECT_EQ(s.max_challenge_states, 100000);
  EXPECT_EQ(s.max_challenge_states_per_user, 5);
  EXPECT_EQ(s.max_primary_checks, 1000);
  EXPECT_EQ(s.socket_lifetime, 600);

  const auto* ldap = std::get_if<LdapConfig>(config["LDAP"]);
  ASSERT_NE(ldap, nullptr);
  EXPECT_EQ(ldap->host, "ldap.example.com");
  EXPECT_EQ(ldap->port, std::nullopt);
  EXPECT_EQ(ldap->timeout, 10);
  EXPECT_EQ(ldap->search_dn, std::nullopt);
  EXPECT_EQ(ldap->username_attribute, "sAMAccountName");
  EXPECT_EQ(ldap->email_attribute, "mail");
  EXPECT_EQ(ldap->access_user_dn, "");
  EXPECT_EQ(ldap->access_user_password, "");
  EXPECT_EQ(ldap->security_group_dn, std::nullopt);
  EXPECT_EQ(ldap->custom_filter, std::nullopt);
  EXPECT_EQ(ldap->transport_type, TransportType::plain);
  EXPECT_EQ(ldap->cert_dir_path, testing::CERT_DIR);

  Json with_radius = minimal_json();
  server(with_radius)["AUTH_SOURCE"] = "RADIUS";
  with_radius["RADIUS"] = {{"SERVER_IP", "radius.example.com"}};
  Config radius_config = make_config(with_radius);
  const auto* radius = std::get_if<RadiusConfig>(radius_config["RADIUS"]);
  ASSERT_NE(radius, nullptr);
  EXPECT_EQ(radius->host, "radius.example.com");
  EXPECT_EQ(radius->port, 1812);
  EXPECT_EQ(radius->secret, "radius-secret-16chars");
  EXPECT_EQ(radius->timeout, 5);
  EXPECT_EQ(radius->retries, 3);
  EXPECT_EQ(radius->nas_host, std::nullopt);
  EXPECT_EQ(radius->email_attr_name, "Zolmar-Email");
  EXPECT_FALSE(radius->proxy_requests);
  EXPECT_EQ(radius->dictionary, testing::shipped_dictionary());
}

TEST(ConfigTest, StateStoreUrl) {
  Json json = minimal_json();
  json["PROXY"]["STATE_STORE"] = "rediss://:store-pass@store.example:6390/2";
  json["PROXY"]["STATE_STORE_CA"] = "/etc/zolmar/store-ca.pem";
  Config config = make_config(json);
  const auto& store = config.proxy().state_store;
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->tls);
  EXPECT_EQ(store->host, "store.example");
  EXPECT_EQ(store->port, 6390);
  EXPECT_EQ(store->password, "store-pass");
  EXPECT_EQ(store->db, 2);
  EXPECT_EQ(config.proxy().state_store_ca, "/etc/zolmar/store-ca.pem");

  json["PROXY"]["STATE_STORE"] = "rediss-sentinel://:store-pass@s1:26380,[::1]/mymaster/3";
  json["PROXY"]["STATE_STORE_SENTINEL_PASSWORD"] = "watch-pass";
  const Config sentinel_config = make_config(json);
  const auto& watched = sentinel_config.proxy().state_store;
  ASSERT_TRUE(watched.has_value() && watched->sentinels.has_value());
  EXPECT_TRUE(watched->tls);
  EXPECT_EQ(watched->password, "store-pass");
  EXPECT_EQ(watched->db, 3);
  EXPECT_EQ(watched->sentinels->master_name, "mymaster");
  EXPECT_EQ(watched->sentinels->password, "watch-pass");
  ASSERT_EQ(watched->sentinels->nodes.size(), 2u);
  EXPECT_EQ(watched->sentinels->nodes[1].host, "::1");
  EXPECT_EQ(watched->sentinels->nodes[1].port, 26379);

  json["PROXY"]["STATE_STORE"] = "memory";
  json["PROXY"].erase("STATE_STORE_CA");
  json["PROXY"].erase("STATE_STORE_SENTINEL_PASSWORD");
  EXPECT_FALSE(make_config(json).proxy().state_store.has_value());
}

// How each kind of key reads the values it accepts.
TEST(ConfigTest, ValueKinds) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::function<void(const Config&)> check;
  };
  auto first = [](const Config& c) -> const ServerConfig& { return c.proxy().servers.at(0); };
  auto ldap = [](const Config& c) -> const LdapConfig& { return std::get<LdapConfig>(*c["LDAP"]); };
  const Case cases[] = {
      {"metrics on IPv4", [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "127.0.0.1:9812"; },
       [](const Config& c) {
         ASSERT_TRUE(c.proxy().metrics_address);
         EXPECT_EQ(c.proxy().metrics_address->host, "127.0.0.1");
         EXPECT_EQ(c.proxy().metrics_address->port, 9812);
       }},
      {"metrics on IPv6", [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = "[::1]:9812"; },
       [](const Config& c) {
         ASSERT_TRUE(c.proxy().metrics_address);
         EXPECT_EQ(c.proxy().metrics_address->host, "::1");
         EXPECT_EQ(c.proxy().metrics_address->port, 9812);
       }},
      {"metrics off", [](Json& j) { j["PROXY"]["METRICS_ADDRESS"] = ""; },
       [](const Config& c) { EXPECT_FALSE(c.proxy().metrics_address); }},
      {"syslog over TCP", [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = "tcp://[::1]:6514"; },
       [](const Config& c) {
         ASSERT_TRUE(c.proxy().auth_log_syslog);
         EXPECT_EQ(c.proxy().auth_log_syslog->transport, platform::syslog::SyslogTransport::tcp);
         EXPECT_EQ(c.proxy().auth_log_syslog->host, "::1");
         EXPECT_EQ(c.proxy().auth_log_syslog->port, 6514);
       }},
      {"syslog to /dev/log", [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = "unix:/dev/log"; },
       [](const Config& c) {
         ASSERT_TRUE(c.proxy().auth_log_syslog);
         EXPECT_EQ(c.proxy().auth_log_syslog->path, "/dev/log");
       }},
      {"syslog off", [](Json& j) { j["PROXY"]["AUTH_LOG_SYSLOG"] = ""; },
       [](const Config& c) { EXPECT_FALSE(c.proxy().auth_log_syslog); }},
      {"port text", [](Json& j) { server(j)["PORT"] = " +1812 "; },
       [&](const Config& c) { EXPECT_EQ(first(c).port, 1812); }},
      {"port fraction", [](Json& j) { server(j)["PORT"] = 1812.7; },
       [&](const Config& c) { EXPECT_EQ(first(c).port, 1812); }},
      {"negative fraction toward zero", [](Json& j) { j["PROXY"]["AUTH_TIMEOUT"] = -3.9; },
       [](const Config& c) { EXPECT_EQ(c.proxy().auth_timeout, -3); }},
      {"no range check", [](Json& j) { server(j)["PORT"] = 70000; },
       [&](const Config& c) { EXPECT_EQ(first(c).port, 70000); }},
      {"zero port", [](Json& j) { server(j)["PORT"] = "0"; },
       [&](const Config& c) { EXPECT_EQ(first(c).port, 0); }},
      {"boolean text any case", [](Json& j) { server(j)["USE_APPEND_MODE"] = "TRUE"; },
       [&](const Config& c) { EXPECT_TRUE(first(c).use_append_mode); }},
      {"reply messages off", [](Json& j) { server(j)["REPLY_MESSAGES"] = false; },
       [&](const Config& c) { EXPECT_FALSE(first(c).reply_messages); }},
      {"prompt of its own", [](Json& j) { server(j)["CHALLENGE_PROMPT"] = "Code oder push:"; },
       [&](const Config& c) { EXPECT_EQ(first(c).challenge_prompt, "Code oder push:"); }},
      // Built from the methods, each named once; append mode or not, it
      // asks for the second factor only.
      {"prompt from the methods",
       [](Json& j) {
         server(j)["AUTH_METHOD"] = "push, email, push";
         server(j)["USE_APPEND_MODE"] = true;
       },
       [&](const Config& c) {
         EXPECT_EQ(first(c).challenge_prompt, "Enter a passcode or type push or email:");
       }},
      {"prompt from the methods in their order",
       [](Json& j) { server(j)["AUTH_METHOD"] = "email"; },
       [&](const Config& c) {
         EXPECT_EQ(first(c).challenge_prompt, "Enter a passcode or type email:");
       }},
      {"empty prompt is the built one", [](Json& j) { server(j)["CHALLENGE_PROMPT"] = ""; },
       [&](const Config& c) {
         EXPECT_EQ(first(c).challenge_prompt, "Enter a passcode or type push:");
       }},
      {"records off, any letter case", [](Json& j) { j["PROXY"]["AUTH_LOG"] = "Off"; },
       [](const Config& c) { EXPECT_EQ(c.proxy().auth_log, AuthLogMode::off); }},
      {"duplicate detection off", [](Json& j) { j["PROXY"]["DUPLICATE_DETECTION"] = false; },
       [](const Config& c) { EXPECT_FALSE(c.proxy().duplicate_detection); }},
      {"duplicate detection text", [](Json& j) { j["PROXY"]["DUPLICATE_DETECTION"] = "FALSE"; },
       [](const Config& c) { EXPECT_FALSE(c.proxy().duplicate_detection); }},
      {"Message-Authenticator policy",
       [](Json& j) {
         server(j)["REQUIRE_MESSAGE_AUTHENTICATOR"] = "True";
         server(j)["LIMIT_PROXY_STATE"] = true;
       },
       [&](const Config& c) {
         EXPECT_TRUE(first(c).require_message_authenticator);
         EXPECT_TRUE(first(c).limit_proxy_state);
       }},
      {"Message-Authenticator policy per server",
       [](Json& j) {
         Json second = server(j);
         second["LIMIT_PROXY_STATE"] = "true";
         server(j) = Json::array({server(j), second});
       },
       [](const Config& c) {
         EXPECT_FALSE(c.proxy().servers.at(0).limit_proxy_state);
         EXPECT_TRUE(c.proxy().servers.at(1).limit_proxy_state);
         EXPECT_FALSE(c.proxy().servers.at(1).require_message_authenticator);
       }},
      {"debug is truth: text false", [](Json& j) { j["PROXY"]["DEBUG"] = "false"; },
       [](const Config& c) { EXPECT_TRUE(c.proxy().debug); }},
      {"debug is truth: 0", [](Json& j) { j["PROXY"]["DEBUG"] = 0; },
       [](const Config& c) { EXPECT_FALSE(c.proxy().debug); }},
      {"username as email truth", [](Json& j) { server(j)["USE_USERNAME_AS_EMAIL"] = "no"; },
       [&](const Config& c) { EXPECT_TRUE(first(c).use_username_as_email); }},
      {"methods as text", [](Json& j) { server(j)["AUTH_METHOD"] = "push, email"; },
       [&](const Config& c) {
         EXPECT_EQ(first(c).auth_methods, (std::vector{AuthMethod::push, AuthMethod::email}));
       }},
      {"methods as list",
       [](Json& j) {
         server(j)["AUTH_METHOD"] = {" push", "EMAIL "};
       },
       [&](const Config& c) {
         EXPECT_EQ(first(c).auth_methods, (std::vector{AuthMethod::push, AuthMethod::email}));
       }},
      {"duplicates kept", [](Json& j) { server(j)["AUTH_METHOD"] = "email,email"; },
       [&](const Config& c) {
         EXPECT_EQ(first(c).auth_methods, (std::vector{AuthMethod::email, AuthMethod::email}));
       }},
      {"mode any case", [](Json& j) { server(j)["MODE"] = "Challenge"; },
       [&](const Config& c) {
         EXPECT_EQ(first(c).mode, ServerMode::challenge);
         EXPECT_EQ(first(c).name, "Server 1 \"challenge\" (:1812)");
       }},
      {"IP 0.0.0.0", [](Json& j) { server(j)["IP"] = "0.0.0.0"; },
       [&](const Config& c) { EXPECT_EQ(first(c).host, "0.0.0.0"); }},
      {"api host slash", [](Json& j) { j["PROXY"]["ZOLMAR_API"] = "192.0.2.10/"; },
       [](const Config& c) { EXPECT_EQ(c.proxy().zolmar_api, "https://192.0.2.10"); }},
      {"client attr null", [](Json& j) { j["PROXY"]["CLIENT_IP_ATTR"] = nullptr; },
       [](const Config& c) { EXPECT_EQ(c.proxy().client_host_attr, std::nullopt); }},
      {"numeric secret kept in decimal", [](Json& j) { server(j)["ZOLMAR_SECRET"] = 1234; },
       [&](const Config& c) { EXPECT_EQ(first(c).zolmar_secret, "1234"); }},
      {"ldap port text", [](Json& j) { j["LDAP"]["PORT"] = "636"; },
       [&](const Config& c) { EXPECT_EQ(ldap(c).port, 636); }},
      {"ldap port false", [](Json& j) { j["LDAP"]["PORT"] = 0; },
       [&](const Config& c) { EXPECT_EQ(ldap(c).port, std::nullopt); }},
      {"transport any case", [](Json& j) { j["LDAP"]["TRANSPORT_TYPE"] = "StartTLS"; },
       [&](const Config& c) { EXPECT_EQ(ldap(c).transport_type, TransportType::start_tls); }},
      {"section type ignores case, member name does not",
       [](Json& j) {
         server(j)["AUTH_SOURCE"] = "ldap_backup";
         j["ldap_backup"] = {{"HOST", "backup.example.com"}};
       },
       [](const Config& c) {
         ASSERT_NE(c["ldap_backup"], nullptr);
         EXPECT_EQ(std::get<LdapConfig>(*c["ldap_backup"]).host, "backup.example.com");
         EXPECT_EQ(c["LDAP"], nullptr);
       }},
      {"optional texts null", [](Json& j) { j["LDAP"]["SEARCH_DN"] = nullptr; },
       [&](const Config& c) { EXPECT_EQ(ldap(c).search_dn, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = minimal_json();
    c.edit(json);
    try {
      c.check(make_config(json));
    } catch (const ConfigException& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// A single SERVERS object is cleaned of empty texts like every object; the
// entries of a SERVERS list are not.
TEST(ConfigTest, EmptyTextRemovalObjectVersusList) {
  Json object_form = minimal_json();
  server(object_form)["MODE"] = "";
  server(object_form)["PORT"] = "";
  server(object_form)["FAIL_MODE"] = "";
  server(object_form)["APPEND_MODE_SEPARATOR"] = "";
  const Config config = make_config(object_form);
  const ServerConfig& s = config.proxy().servers.at(0);
  EXPECT_EQ(s.mode, ServerMode::standard);
  EXPECT_EQ(s.port, 1812);
  EXPECT_EQ(s.fail_mode, FailMode::bypass);
  EXPECT_EQ(s.append_mode_separator, ",");

  const std::pair<const char*, std::string> list_cases[] = {
      {"MODE", "Unknown proxy mode: . Valid options are: [standard | challenge | nocred]"},
      {"PORT", "Invalid config value:  provided for field PORT in section PROXY."},
      {"FAIL_MODE", "Unknown fail mode: . Valid options are: [bypass | deny]"},
  };
  for (const auto& [key, message] : list_cases) {
    Json list_form = minimal_json();
    server(list_form)[key] = "";
    server(list_form) = Json::array({server(list_form)});
    EXPECT_EQ(refusal(list_form), message) << key;
  }

  Json list_form = minimal_json();
  server(list_form)["ZOLMAR_TOKEN"] = "";
  server(list_form)["ZOLMAR_SECRET"] = "";
  server(list_form)["APPEND_MODE_SEPARATOR"] = "";
  server(list_form)["IP"] = "";
  server(list_form) = Json::array({server(list_form)});
  const Config list_config = make_config(list_form);
  const ServerConfig& listed = list_config.proxy().servers.at(0);
  EXPECT_EQ(listed.zolmar_token, "");
  EXPECT_EQ(listed.zolmar_secret, "");
  EXPECT_EQ(listed.append_mode_separator, "");
  EXPECT_EQ(listed.name, "Server 1 \"standard\" (:1812)");
}

TEST(ConfigTest, RemoveEmptyConfigFieldsKeepsShapeAndOrder) {
  const Json input = Json::parse(R"({
    "b": "", "a": {"x": "", "y": " ", "z": {"q": ""}},
    "l": ["", {"k": ""}], "n": null, "f": false, "o": 0, "e": {}
  })");
  const Json expected = Json::parse(R"({
    "a": {"y": " ", "z": {}}, "l": ["", {"k": ""}], "n": null, "f": false, "o": 0, "e": {}
  })");
  const Json cleaned = Config::remove_empty_config_fields(input);
  EXPECT_EQ(cleaned, expected);
  EXPECT_EQ(cleaned.dump(), expected.dump());  // member order too
}

TEST(ConfigTest, ServerNamesAndOrder) {
  Json json = minimal_json();
  Json base = server(json);
  std::vector<Json> servers(3, base);
  servers[0]["PORT"] = 1812;
  servers[1]["IP"] = "192.0.2.5";
  servers[1]["PORT"] = "1645";
  servers[1]["MODE"] = "CHALLENGE";
  servers[2]["IP"] = "10.0.0.1";
  servers[2]["MODE"] = "nocred";
  server(json) = servers;
  Config config = make_config(json);
  std::vector<std::string> names;
  for (const auto& s : config.proxy().servers)
    names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server 1 \"standard\" (:1812)",
                                             "Server 2 \"challenge\" (192.0.2.5:1645)",
                                             "Server 3 \"nocred\" (10.0.0.1:1812)"}));
}

TEST(ConfigTest, SharedSectionsAndSecretFallback) {
  Json json = minimal_json();
  json["PROXY"]["RADIUS_SECRET"] = "proxy-secret";
  Json second = server(json);
  second["AUTH_SOURCE"] = Json::array({"RADIUS_1", "LDAP", "RADIUS_2", "RADIUS_3", "RADIUS_4"});
  server(json)["AUTH_SOURCE"] = "LDAP, RADIUS_1";
  server(json) = Json::array({server(json), second});
  json["RADIUS_1"] = {{"SERVER_IP", "192.0.2.1"}};
  json["RADIUS_2"] = {{"SERVER_IP", "192.0.2.2"}, {"SECRET", ""}};
  json["RADIUS_3"] = {{"SERVER_IP", "192.0.2.3"}, {"SECRET", "own"}};
  json["RADIUS_4"] = {{"SERVER_IP", "192.0.2.4"}, {"SECRET", 0}};
  Config config = make_config(json);

  std::vector<std::string> names;
  for (const auto& [name, section] : config.items())
    names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"LDAP", "RADIUS_1", "RADIUS_2", "RADIUS_3", "RADIUS_4"}));
  auto secret = [&](const char* name) { return std::get<RadiusConfig>(*config[name]).secret; };
  EXPECT_EQ(secret("RADIUS_1"), "proxy-secret");
  EXPECT_EQ(secret("RADIUS_2"), "proxy-secret");
  EXPECT_EQ(secret("RADIUS_3"), "own");
  EXPECT_EQ(secret("RADIUS_4"), "proxy-secret");
}

TEST(ConfigTest, ReadOnly) {
  const Config config = make_config(minimal_json());
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { config.set("LDAP", LdapConfig{}); },
           [&] { config.set("NEW", RadiusConfig{}); },
           [&] { config.erase("LDAP"); },
       }) {
    try {
      change();
      ADD_FAILURE() << "change accepted";
    } catch (const ConfigException& error) {
      EXPECT_STREQ(error.what(), "Configuration is read-only!");
    }
  }
  EXPECT_EQ(config.items().size(), 1u);
}

}  // namespace
}  // namespace zolmar

namespace zolmar {
namespace {

// Every key of the full example, in every section, replaced by values of
// every JSON kind: the parse either succeeds or refuses with a
// ConfigException (never another error), and a secret key's value never
// shows in the message.
TEST(ConfigTest, OddValuesInEveryKeyAreRefusedCleanly) {
  const ConfigJson example = ConfigJson::parse(R"json({
    "PROXY": {"RADIUS_SECRET": "s", "CLIENT_IP_ATTR": "Calling-Station-Id",
              "ZOLMAR_API": "api.example.com", "AUTH_TIMEOUT": 90,
              "USE_HOSTS_WHITELIST": false, "DEBUG": false, "REMOVE_LOGS_OLDER_THAN": 7,
              "DUPLICATE_DETECTION": true,
              "SERVERS": [{"IP": "", "PORT": 1812, "MODE": "standard",
                           "AUTH_SOURCE": "LDAP, RADIUS", "USE_APPEND_MODE": false,
                           "APPEND_MODE_SEPARATOR": ",", "ZOLMAR_TOKEN": "t",
                           "ZOLMAR_SECRET": "z", "AUTH_METHOD": "push", "FAIL_MODE": "deny",
                           "RADIUS_CLASS_ATTR": "", "USE_USERNAME_AS_EMAIL": false,
                           "REQUIRE_MESSAGE_AUTHENTICATOR": false,
                           "LIMIT_PROXY_STATE": false, "REPLY_MESSAGES": true,
                           "CHALLENGE_PROMPT": "Code:"}]},
    "LDAP": {"HOST": "h", "PORT": 389, "TIMEOUT": 10, "SEARCH_DN": "dc=x",
             "USERNAME_ATTRIBUTE": "uid", "EMAIL_ATTRIBUTE": "mail", "ACCESS_USER_DN": "cn=a",
             "ACCESS_USER_PASSWORD": "p", "SECURITY_GROUP_DN": "cn=g", "CUSTOM_FILTER": "(a=b)",
             "TRANSPORT_TYPE": "plain", "CERT_DIR_PATH": "/c"},
    "RADIUS": {"SERVER_IP": "192.0.2.1", "PORT": 1812, "SECRET": "r", "TIMEOUT": 5,
               "RETRIES": 3, "NAS_IP_ADDRESS": "192.0.2.2", "EMAIL_ATTR_NAME": "Zolmar-Email",
               "PROXY_REQUESTS": false}
  })json");
  ASSERT_EQ(refusal(example), "<parsed>");
  const std::string marker = "MARKER-9f3";
  const ConfigJson odd_values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      1.5,
      1e300,
      18446744073709551615u,
      "",
      " ",
      marker,
      ConfigJson::array(),
      ConfigJson::array({marker}),
      ConfigJson::array({1, nullptr}),
      ConfigJson::object(),
      ConfigJson{{"k", marker}},
  };
  std::vector<ConfigJson::json_pointer> keys;
  for (const auto& [section, members] : example.items()) {
    for (const auto& [key, value] : members.items()) {
      keys.emplace_back("/" + section + "/" + key);
      if (key == "SERVERS") {
        for (const auto& [server_key, v] : value[0].items()) {
          keys.emplace_back("/PROXY/SERVERS/0/" + server_key);
        }
      }
    }
  }
  for (const auto& pointer : keys) {
    const bool secret = ConfigParserBase::is_secret_field(pointer.back());
    for (const auto& odd : odd_values) {
      ConfigJson json = example;
      json[pointer] = odd;
      SCOPED_TRACE(pointer.to_string() + " = " + odd.dump());
      try {
        make_config(json);
      } catch (const ConfigException& error) {
        if (secret) {
          EXPECT_EQ(std::string(error.what()).find(marker), std::string::npos);
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace zolmar
