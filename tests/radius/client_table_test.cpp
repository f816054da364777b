/*
 * Checks which entry a sender's address resolves to in tables built three ways: from listed
 * clients, from ranges that share one secret, and open to everyone. Each source address is looked
 * up in all three, and the secret found, or "" when the lookup gives null, is compared with its
 * row. A table derived with another secret must then still know the same senders by the same
 * names.
 */
#include "radius/client_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolmar {
namespace {

ClientConfig client(const std::string& address, const std::string& secret,
                    const std::string& name) {
  return {address, platform::AddressRange::parse(address), secret, name, std::nullopt};
}

// Which secret each sender's requests are checked with, or dropped ("").
TEST(ClientTableTest, SourcesAgainstEntries) {
  const ClientTable clients = ClientTable::of({
      client("10.20.30.40", "exact-secret", "vpn-gw-1"),
      client("10.20.30.0/24", "subnet-secret", "switches"),
      client("10.20.0.0/16", "site-secret", "site"),
      client("2001:db8:20::/48", "v6-secret", "wlc"),
  });
  const ClientTable hosts = ClientTable::within({platform::AddressRange::parse("10.20.30.40"),
                                                 platform::AddressRange::parse("2001:db8::/32")},
                                                "one-secret");
  const ClientTable everyone = ClientTable::everyone("one-secret");
  struct Case {
    const char* source;
    const char* by_clients;
    const char* by_hosts;
  };
  const Case cases[] = {
      {"10.20.30.40", "exact-secret", "one-secret"},
      {"::ffff:10.20.30.40", "exact-secret", "one-secret"},
      {"10.20.30.7", "subnet-secret", ""},
      {"10.20.99.1", "site-secret", ""},
      {"2001:db8:20:1::9", "v6-secret", "one-secret"},
      {"2001:db8:21::9", "", "one-secret"},
      {"192.0.2.1", "", ""},
  };
  auto secret = [](const ClientTable& table, const char* source) {
    const KnownClient* known = table.find(source);
    return known ? known->secret : std::string();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret(clients, c.source), c.by_clients) << c.source;
    EXPECT_EQ(secret(hosts, c.source), c.by_hosts) << c.source;
    EXPECT_EQ(secret(everyone, c.source), "one-secret") << c.source;
  }
  EXPECT_EQ(clients.find("10.20.30.7")->name, "switches");
  // RADIUS over TLS keeps the senders and names, with its fixed secret.
  const ClientTable tls = clients.with_secret("radsec");
  EXPECT_EQ(tls.find("10.20.30.7")->secret, "radsec");
  EXPECT_EQ(tls.find("10.20.30.7")->name, "switches");
  EXPECT_EQ(tls.find("192.0.2.1"), nullptr);
}

}  // namespace
}  // namespace zolmar
