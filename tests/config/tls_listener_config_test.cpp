/*
 * Checks how a server entry's transport settings are parsed: the defaults for udp and tls, the
 * values taken over, and the exact message for each refused setting. The fixture creates real
 * files because the parser looks for the configured paths on disk. Tests start from tls_json, a
 * complete TLS server, and change it, so a refusal can be traced to that one edit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace zolmar {
namespace {

using testing::make_config;
using testing::minimal_json;
using Json = ConfigJson;

// Three readable files standing in for the certificates (only their
// presence is checked when the configuration is read).
class TlsListenerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/zolmar-tls-config-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a pointer to a literal. The directory has to exist before the files are written.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    for (const char* name : {"server.pem", "server.key", "ca.pem"})
      std::ofstream(dir_ / name) << "-----BEGIN-----\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // The server needs certificate, key and client CA together, each as an absolute path; PORT and
  // TLS_CLIENT_NAMES are left out so that tests see their defaults.
  Json tls_json() const {
    Json json = minimal_json();
    Json& server = json["PROXY"]["SERVERS"];
    server["TRANSPORT"] = "tls";
    server["TLS_CERT_FILE"] = file("server.pem");
    server["TLS_KEY_FILE"] = file("server.key");
    server["TLS_CLIENT_CA_FILE"] = file("ca.pem");
    return json;
  }

  std::filesystem::path dir_;
};

TEST_F(TlsListenerConfigTest, TransportDefaultsAndSettings) {
  // The server is copied, because the Config it comes from is a temporary that is gone after this
  // statement.
  const ServerConfig udp = make_config(minimal_json()).proxy().servers.at(0);
  EXPECT_EQ(udp.transport, ListenerTransport::udp);
  EXPECT_EQ(udp.port, 1812);

  Json json = tls_json();
  const ServerConfig tls = make_config(json).proxy().servers.at(0);
  EXPECT_EQ(tls.transport, ListenerTransport::tls);
  // No PORT is set, so the default follows the transport: 2083 here against 1812 for udp.
  EXPECT_EQ(tls.port, 2083);
  EXPECT_EQ(tls.tls.cert_file, file("server.pem"));
  EXPECT_EQ(tls.tls.key_file, file("server.key"));
  EXPECT_EQ(tls.tls.client_ca_file, file("ca.pem"));
  EXPECT_TRUE(tls.tls.client_names.empty());
  EXPECT_EQ(tls.name, "Server 1 \"standard\" (:2083)");

  json["PROXY"]["SERVERS"]["PORT"] = 3083;
  // The list is split at the comma, and the blank after it does not become part of the second
  // name.
  json["PROXY"]["SERVERS"]["TLS_CLIENT_NAMES"] = "gw1.example.net, 192.0.2.7";
  const ServerConfig named = make_config(json).proxy().servers.at(0);
  EXPECT_EQ(named.port, 3083);
  EXPECT_EQ(named.tls.client_names, (std::vector<std::string>{"gw1.example.net", "192.0.2.7"}));
}

TEST_F(TlsListenerConfigTest, RefusedAtStart) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // SetUp does not create this file, so the path is absolute and well-formed but leads nowhere.
  const std::string missing = file("missing.pem");
  // A key that is erased and one that is empty get the same "is required" message. The trailing
  // comma in the last case leaves an empty second name, which refuses the whole value.
  const Case cases[] = {
      {"unknown transport", [](Json& s) { s["TRANSPORT"] = "dtls"; },
       "Unknown transport: dtls. Valid options are: ['udp', 'tls']"},
      {"no certificate", [](Json& s) { s.erase("TLS_CERT_FILE"); },
       "\"TLS_CERT_FILE\" is required when \"TRANSPORT\" is tls."},
      {"no client CA", [](Json& s) { s["TLS_CLIENT_CA_FILE"] = ""; },
       "\"TLS_CLIENT_CA_FILE\" is required when \"TRANSPORT\" is tls."},
      {"relative key path", [](Json& s) { s["TLS_KEY_FILE"] = "server.key"; },
       "\"TLS_KEY_FILE\" must be an absolute path: server.key"},
      {"missing key", [&](Json& s) { s["TLS_KEY_FILE"] = missing; },
       "\"TLS_KEY_FILE\" file " + missing + " cannot be read: No such file or directory"},
      {"empty client name", [](Json& s) { s["TLS_CLIENT_NAMES"] = "gw1.example.net,"; },
       "Invalid config value: gw1.example.net, provided for field TLS_CLIENT_NAMES in section "
       "PROXY."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from hiding the next.
    Json json = tls_json();
    c.edit(json["PROXY"]["SERVERS"]);
    try {
      make_config(json);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const ConfigException& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
  // A UDP server does not look at the TLS settings at all.
  Json udp = tls_json();
  udp["PROXY"]["SERVERS"]["TRANSPORT"] = "udp";
  // The same path is refused in the cases above when the transport is tls.
  udp["PROXY"]["SERVERS"]["TLS_KEY_FILE"] = missing;
  EXPECT_NO_THROW(make_config(udp));
}

}  // namespace
}  // namespace zolmar
