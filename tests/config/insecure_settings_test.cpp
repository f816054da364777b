/*
 * Feeds edited configurations through the parser and checks which warnings come out, for which
 * server and in what order. Each case takes the configuration of safe_json, which yields no
 * warning, weakens or changes a setting, and compares the warnings as joined by warnings_of. A
 * second test looks inside the warning texts to make sure that they do not repeat configured
 * secrets.
 */
#include "config/insecure_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_test_support.hpp"

namespace zolmar {
namespace {

using ::testing::ElementsAreArray;
using testing::make_config;
using testing::minimal_json;
using Json = ConfigJson;

// "<server name>|<text>" for each warning, in order.
std::vector<std::string> warnings_of(const Json& json) {
  // A warning about the whole configuration has an empty server_name, so its entry begins with the
  // bar itself.
  std::vector<std::string> seen;
  for (const SettingWarning& warning : insecure_settings(make_config(json)))
    seen.push_back(warning.server_name + "|" + warning.text);
  return seen;
}

// A configuration with nothing to warn about: a long secret, https, StartTLS
// and a server that requires Message-Authenticator.
Json safe_json() {
  // The minimal secret is 21 characters long and its API address names no http scheme, so only two
  // settings have to change here.
  Json json = minimal_json();
  json["LDAP"]["TRANSPORT_TYPE"] = "starttls";
  json["PROXY"]["SERVERS"]["REQUIRE_MESSAGE_AUTHENTICATOR"] = true;
  return json;
}

TEST(InsecureSettingsTest, EachWeakSettingIsNamedOnce) {
  const std::string standard = "Server 1 \"standard\" (:1812)";
  const std::string nocred = "Server 1 \"nocred\" (:1812)";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    // Each warning's "<server name>|" and the start of its text.
    std::vector<std::string> expected;
  };
  // The short secret is 15 characters, one below the limit, so this case would catch a check that
  // is off by one.
  const Case cases[] = {
      {"nothing weak", [](Json&) {}, {}},
      {"short secret",
       [](Json& j) { j["PROXY"]["RADIUS_SECRET"] = "fifteen-chars15"; },
       {"|RADIUS_SECRET is shorter than 16 charact"}},
      {"http service",
       [](Json& j) { j["PROXY"]["ZOLMAR_API"] = "http://api.example.com"; },
       {"|ZOLMAR_API uses http: the service's answ"}},
      {"plain LDAP",
       [](Json& j) { j["LDAP"]["TRANSPORT_TYPE"] = "plain"; },
       {"|LDAP section LDAP uses TRANSPORT_TYPE pla"}},
      {"upstream RADIUS without Message-Authenticator",
       [](Json& j) {
         // The new section holds only SERVER_IP, which shows that leaving the setting out is
         // enough for a warning.
         j["PROXY"]["SERVERS"]["AUTH_SOURCE"] = "RADIUS";
         j["RADIUS"] = {{"SERVER_IP", "192.0.2.1"}};
       },
       {"|RADIUS section RADIUS does not set REQUIR"}},
      {"upstream RADIUS that signs its replies",
       [](Json& j) {
         j["PROXY"]["SERVERS"]["AUTH_SOURCE"] = "RADIUS";
         j["RADIUS"] = {{"SERVER_IP", "192.0.2.1"}, {"REQUIRE_MESSAGE_AUTHENTICATOR", true}};
       },
       {}},
      {"unsigned requests accepted",
       [](Json& j) { j["PROXY"]["SERVERS"]["REQUIRE_MESSAGE_AUTHENTICATOR"] = false; },
       {standard + "|Access-Requests without Message-Authent"}},
      {"proxy state limited instead",
       [](Json& j) {
         // Still false, as in the case before, so LIMIT_PROXY_STATE alone is what silences the
         // warning.
         j["PROXY"]["SERVERS"]["REQUIRE_MESSAGE_AUTHENTICATOR"] = false;
         j["PROXY"]["SERVERS"]["LIMIT_PROXY_STATE"] = true;
       },
       {}},
      {"nocred requires Message-Authenticator by default",
       [](Json& j) {
         j["PROXY"]["SERVERS"]["MODE"] = "nocred";
         // safe_json has set the key to true; without erasing it the default would not be tested.
         j["PROXY"]["SERVERS"].erase("REQUIRE_MESSAGE_AUTHENTICATOR");
       },
       {}},
      {"nocred turned open",
       [](Json& j) {
         j["PROXY"]["SERVERS"]["MODE"] = "nocred";
         // One setting gives two warnings in this mode, and the expected list fixes their order.
         j["PROXY"]["SERVERS"]["REQUIRE_MESSAGE_AUTHENTICATOR"] = false;
       },
       {nocred + "|REQUIRE_MESSAGE_AUTHENTICATOR is off in m",
        nocred + "|Access-Requests without Message-Authent"}},
  };
  for (const auto& c : cases) {
    Json json = safe_json();
    c.edit(json);
    // ElementsAreArray compares count and order as well, so an extra warning fails the case, and
    // an empty list demands that there be none.
    std::vector<::testing::Matcher<std::string>> starts;
    for (const auto& start : c.expected)
      starts.push_back(::testing::StartsWith(start));
    EXPECT_THAT(warnings_of(json), ElementsAreArray(starts)) << c.name;
  }
}

TEST(InsecureSettingsTest, NoSecretReachesAWarning) {
  Json json = safe_json();
  json["PROXY"]["RADIUS_SECRET"] = "shortsecret";
  json["LDAP"]["TRANSPORT_TYPE"] = "plain";
  json["LDAP"]["ACCESS_USER_PASSWORD"] = "directory-password";
  const auto warnings = insecure_settings(make_config(json));
  // Both weak settings must have been reported, or the loop below could pass without having looked
  // at a text.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.text.find("shortsecret"), std::string::npos) << warning.text;
    EXPECT_EQ(warning.text.find("directory-password"), std::string::npos) << warning.text;
  }
}

}  // namespace
}  // namespace zolmar
