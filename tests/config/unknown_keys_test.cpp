/*
 * Puts misspelt, misplaced and unrelated keys into a configuration that otherwise parses, and
 * checks the entries collected in unknown_keys: their text, the server they belong to and their
 * order. Parsing must still succeed each time, since such keys are reported and not refused. The
 * opposite is tested too: keys that are known, or that stand in a section no server uses, leave
 * the list empty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace zolmar {
namespace {

using testing::make_config;
using testing::minimal_json;
using Json = ConfigJson;

// The name given to the server of minimal_json; nothing precedes the colon because no listen
// address is configured, and 1812 is the default port.
const std::string SERVER = "Server 1 \"standard\" (:1812)";

// Keys nobody reads are reported where they are, with the known key nearest
// to them; they refuse nothing.
TEST(UnknownKeysTest, EachIgnoredKeyIsNamedWithTheNearestKnownOne) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string server_name;
    std::string text;
  };
  // A near miss gets a suggestion, as PROT does for PORT. A correctly spelt key in the wrong place
  // is instead told where it belongs, and one with nothing close is only called ignored. Keys in
  // PROXY or in a section carry an empty server name. The line break in the last key is shown as a
  // backslash and an n, so the text stays on one line.
  const std::vector<Case> cases = {
      {"a server's key without its underscore",
       [](Json& j) { j["PROXY"]["SERVERS"]["FAILMODE"] = "deny"; }, SERVER,
       "FAILMODE: unknown key; did you mean FAIL_MODE?"},
      {"a server's key in lower case", [](Json& j) { j["PROXY"]["SERVERS"]["fail_mode"] = "deny"; },
       SERVER, "fail_mode: unknown key; did you mean FAIL_MODE?"},
      {"two letters swapped", [](Json& j) { j["PROXY"]["SERVERS"]["PROT"] = 1812; }, SERVER,
       "PROT: unknown key; did you mean PORT?"},
      {"a letter missing in PROXY", [](Json& j) { j["PROXY"]["AUTH_TIMOUT"] = 30; }, "",
       "AUTH_TIMOUT: unknown key in section PROXY; did you mean AUTH_TIMEOUT?"},
      {"a letter missing in a section", [](Json& j) { j["LDAP"]["SEARCHDN"] = "dc=example"; }, "",
       "SEARCHDN: unknown key in section LDAP; did you mean SEARCH_DN?"},
      {"a server's key in PROXY", [](Json& j) { j["PROXY"]["FAIL_MODE"] = "deny"; }, "",
       "FAIL_MODE: unknown key in section PROXY; it belongs in each entry of SERVERS."},
      {"a key of PROXY in a server", [](Json& j) { j["PROXY"]["SERVERS"]["AUTH_TIMEOUT"] = 30; },
       SERVER, "AUTH_TIMEOUT: unknown key; it belongs in section PROXY."},
      {"nothing near", [](Json& j) { j["PROXY"]["SERVERS"]["NOTES"] = "gateway 2"; }, SERVER,
       "NOTES: unknown key; it is ignored."},
      {"a line break in the key", [](Json& j) { j["LDAP"]["HOST\nNAME"] = "x"; }, "",
       "HOST\\nNAME: unknown key in section LDAP; it is ignored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = minimal_json();
    c.edit(json);
    const Config config = make_config(json);
    // Exactly one entry, so a key is not reported twice; the assertion also guards the index
    // below.
    ASSERT_EQ(config.unknown_keys().size(), 1u);
    EXPECT_EQ(config.unknown_keys()[0].server_name, c.server_name);
    EXPECT_EQ(config.unknown_keys()[0].text(), c.text);
  }
}

TEST(UnknownKeysTest, KeysThatAreReadAreNotReported) {
  Json json = minimal_json();
  Json& server = json["PROXY"]["SERVERS"];
  // Set aside for udp, yet a key of every server.
  server["TLS_CERT_FILE"] = "/nonexistent/server.pem";
  // The server keeps the default udp transport, so this key has no effect here but is still a
  // known one.
  server["TLS_CLIENT_NAMES"] = "gw1.example.net";
  server["FAIL_MODE"] = "deny";
  json["PROXY"]["DEBUG"] = true;
  // A section no server names is not read, so nothing in it is reported.
  json["LDAP_2"] = {{"HOST", "x"}, {"SEARCHDN", "y"}};
  // SEARCHDN is the misspelling reported for the LDAP section in the test above; here it passes
  // because the server names only LDAP.
  EXPECT_TRUE(make_config(json).unknown_keys().empty());

  // The example shipped with the program holds known keys only.
  const Config example = make_config(Json::parse(
      std::ifstream(std::string(ZOLMAR_SOURCE_DIR) + "/src/process/dist/config.json.example")));
  // Failing once per key puts the name of each offending key in the test output.
  for (const UnknownKey& key : example.unknown_keys())
    ADD_FAILURE() << key.text();
}

// In file order: PROXY, each server, each section; every server's entry on
// its own, several in one.
TEST(UnknownKeysTest, ReportedInFileOrder) {
  Json json = minimal_json();
  // Copied before the first server gets its unknown keys, so the second one holds only its own,
  // AUTH_METHD.
  Json second = json["PROXY"]["SERVERS"];
  second["PORT"] = 1645;
  second["AUTH_METHD"] = "push";
  json["PROXY"]["SERVERS"]["MODES"] = "standard";
  json["PROXY"]["SERVERS"]["USE_APPEND"] = true;
  // SERVERS turns from a single object into an array of two; the first server is copied into it
  // with both of its unknown keys.
  json["PROXY"]["SERVERS"] = Json::array({json["PROXY"]["SERVERS"], second});
  json["LDAP"]["TIMEOUTS"] = 5;
  // Added last but expected first: the report follows the place of a key, not the order in which
  // these lines add them.
  json["PROXY"]["DEBUGG"] = true;
  const Config config = make_config(json);
  std::vector<std::string> texts;
  for (const UnknownKey& key : config.unknown_keys())
    texts.push_back(key.server_name + "|" + key.text());
  // The second server is told apart by its number and by port 1645 in its name.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "|DEBUGG: unknown key in section PROXY; did you mean DEBUG?",
                SERVER + "|MODES: unknown key; did you mean MODE?",
                SERVER + "|USE_APPEND: unknown key; it is ignored.",
                "Server 2 \"standard\" (:1645)|AUTH_METHD: unknown key; did you mean AUTH_METHOD?",
                "|TIMEOUTS: unknown key in section LDAP; did you mean TIMEOUT?",
            }));
}

}  // namespace
}  // namespace zolmar
