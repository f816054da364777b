/*
 * Tests the CLIENTS list of the configuration, from refusal of bad entries to its interplay with
 * other settings. Small helpers put a list into an otherwise minimal configuration, which then
 * goes either through refusal, for the error text, or through make_config, for the parsed result.
 * The second test changes one JSON object step by step, so its blocks depend on their order.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/exceptions.hpp"
#include "config/config.hpp"
#include "config/insecure_settings.hpp"
#include "config_test_support.hpp"

namespace zolmar {
namespace {

using testing::make_config;
using testing::minimal_json;
using testing::refusal;

// Starts from a fresh minimal configuration each time, so that the CLIENTS list is the only thing
// that can cause a refusal.
ConfigJson with_clients(ConfigJson clients) {
  ConfigJson json = minimal_json();
  json["PROXY"]["CLIENTS"] = std::move(clients);
  return json;
}

// The secret is JSON rather than a string, which lets a case pass a number or an empty text where
// a proper secret belongs.
ConfigJson entry(const std::string& address, ConfigJson secret = "a-secret-of-16-chars") {
  return {{"ADDRESS", address}, {"SECRET", std::move(secret)}};
}

TEST(ClientConfigTest, BadEntriesAreRefusedByNumber) {
  struct Case {
    ConfigJson clients;
    std::string message;
  };
  ConfigJson bad_flag = entry("10.0.0.1");
  bad_flag["REQUIRE_MESSAGE_AUTHENTICATOR"] = "yes";
  ConfigJson two_lines = entry("10.0.0.1");
  // A name has to stay on one line, so a line break inside it is refused rather than replaced.
  two_lines["NAME"] = "gw\nforged line";
  const Case cases[] = {
      {5,
       "\"CLIENTS\" must be a non-empty list of objects, one per RADIUS client or address "
       "range."},
      {ConfigJson::array(),
       "\"CLIENTS\" must be a non-empty list of objects, one per RADIUS client or address "
       "range."},
      {{entry("10.0.0.1"), "10.0.0.2"}, "CLIENTS entry 2 must be a JSON object!"},
      {{entry("10.0.0.0/33")},
       "CLIENTS entry 1: ADDRESS 10.0.0.0/33 is invalid: the prefix length must be a number "
       "from 0 to 32."},
      {{entry("10.1.0.0/8")},
       "CLIENTS entry 1: ADDRESS 10.1.0.0/8 is invalid: bits are set beyond the /8 prefix; the "
       "network address is 10.0.0.0/8."},
      {{entry("gateway.example.com")},
       "CLIENTS entry 1: ADDRESS gateway.example.com is invalid: not an IPv4 or IPv6 address."},
      {{entry("2001:db8::/32"), entry("10.0.0.1"), entry("2001:0db8::/32")},
       "CLIENTS entry 3: ADDRESS 2001:0db8::/32 is the range 2001:db8::/32 of CLIENTS entry 1 "
       "already; each range may have one entry."},
      {{entry("10.0.0.1", "")}, "CLIENTS entry 1: \"SECRET\" is required and must not be empty."},
      {{ConfigJson{{"ADDRESS", "10.0.0.1"}}},
       "CLIENTS entry 1: \"SECRET\" is required and must not be empty."},
      {{entry("10.0.0.1", 1234567890)}, "CLIENTS entry 1: \"SECRET\" must be a text."},
      {{ConfigJson{{"ADDRESS", 10}, {"SECRET", "s"}}},
       "CLIENTS entry 1: \"ADDRESS\" must be a text."},
      {{two_lines}, "CLIENTS entry 1: \"NAME\" must be one line of printable text."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(with_clients(c.clients)), c.message) << c.clients.dump();
  // Only the name of the setting is looked for here, so the rest of this message may change
  // freely.
  EXPECT_NE(refusal(with_clients({bad_flag})).find("REQUIRE_MESSAGE_AUTHENTICATOR"),
            std::string::npos)
      << refusal(with_clients({bad_flag}));
}

TEST(ClientConfigTest, ClientsTakeThePlaceOfTheOneSecret) {
  // This entry sets everything the first one leaves out, so defaults and given values are seen
  // side by side.
  ConfigJson named = entry("2001:db8:20::/48", "wlc-secret-of-16-chars");
  named["NAME"] = "wlc";
  named["REQUIRE_MESSAGE_AUTHENTICATOR"] = true;
  ConfigJson json = with_clients({entry("192.0.2.7", "short"), named});
  // With the shared secret gone, the configuration can load only if the clients' own secrets are
  // enough.
  json["PROXY"].erase("RADIUS_SECRET");
  const Config config = make_config(json);
  const auto& clients = config.proxy().clients;
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].name, "192.0.2.7");
  // An unset flag stays empty rather than becoming false, so it can be told apart from an explicit
  // false.
  EXPECT_EQ(clients[0].require_message_authenticator, std::nullopt);
  EXPECT_EQ(clients[1].name, "wlc");
  EXPECT_EQ(clients[1].range.text(), "2001:db8:20::/48");
  EXPECT_EQ(clients[1].require_message_authenticator, true);

  // The short secret is named; the missing RADIUS_SECRET is no fault now.
  const auto warnings = insecure_settings(config);
  std::string texts;
  for (const auto& warning : warnings)
    texts += warning.text + "\n";
  EXPECT_NE(texts.find("The SECRET of CLIENTS entry 1 (192.0.2.7) is shorter"), std::string::npos)
      << texts;
  // The longer secret of entry 2 must not be warned of.
  EXPECT_EQ(texts.find("entry 2"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("RADIUS_SECRET"), std::string::npos) << texts;

  // A RADIUS section then needs a secret of its own.
  json["PROXY"]["SERVERS"]["AUTH_SOURCE"] = "RADIUS";
  json["RADIUS"] = {{"SERVER_IP", "[2001:db8::10]"}};
  // The RADIUS_SECRET was erased above, so nothing is left for the section to fall back on.
  EXPECT_EQ(refusal(json),
            "RADIUS section RADIUS has no \"SECRET\" and PROXY has no \"RADIUS_SECRET\" to lend "
            "it.");
  json["RADIUS"]["SECRET"] = "upstream-secret-16";
  const Config forwarding = make_config(json);
  // std::get throws if the section was read as another kind, which fails the test.
  const auto& radius = std::get<RadiusConfig>(*forwarding["RADIUS"]);
  // The brackets around the IPv6 address in SERVER_IP are gone from the stored host.
  EXPECT_EQ(radius.host, "2001:db8::10");
  EXPECT_TRUE(radius.forward_with_own_secret);

  // Two lists of permitted senders are refused.
  json["PROXY"]["USE_HOSTS_WHITELIST"] = true;
  // The same JSON loaded without complaint just before, so the whitelist flag alone brings about
  // this refusal.
  EXPECT_EQ(refusal(json),
            "\"USE_HOSTS_WHITELIST\" and \"CLIENTS\" cannot be used together: CLIENTS lists the "
            "permitted RADIUS clients itself.");
}

}  // namespace
}  // namespace zolmar
