#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_config.hpp"
#include "config/proxy_config.hpp"
#include "platform/address_range.hpp"
#include "platform/address_table.hpp"

namespace zolmar {

// What a listener knows of a sender it serves.
struct KnownClient {
  // The name log lines call it by; empty for a sender known by its address
  // alone.
  std::string name;
  // Checks its requests (Message-Authenticator, password hiding) and signs
  // the replies to it.
  std::string secret;
  // Overrides the server's REQUIRE_MESSAGE_AUTHENTICATOR when set.
  std::optional<bool> require_message_authenticator;
};

// The senders a listener serves and the secret of each: every sender with
// the one RADIUS_SECRET, the addresses of the hosts file with it, or the
// CLIENTS entries with their own. A sender in several blocks gets the entry
// of the most specific one. Built at start-up, read-only afterwards.
class ClientTable {
 public:
  // Every sender, with one secret.
  static ClientTable everyone(std::string secret);
  // The senders within `ranges` (the hosts file), with one secret.
  static ClientTable within(const std::vector<platform::AddressRange>& ranges, std::string secret);
  // The CLIENTS entries (their blocks are distinct: the configuration
  // refuses two entries of one block).
  static ClientTable of(const std::vector<ClientConfig>& clients);
  // The table the proxy's settings ask for: CLIENTS when given, else the
  // hosts file's addresses when there are any, else everyone; the latter two
  // with RADIUS_SECRET.
  static ClientTable of_proxy(const ProxyConfig& proxy,
                              const std::vector<platform::AddressRange>& hosts_whitelist);

  // The same senders and names, each with `secret`: RADIUS over TLS has the
  // one fixed secret, whatever a client's UDP secret is.
  ClientTable with_secret(const std::string& secret) const;

  // The entry of a sender's address text (normalised, IPv4 or IPv6), or
  // nullptr when the listener does not serve it.
  const KnownClient* find(std::string_view host) const;

 private:
  bool everyone_ = false;
  std::vector<KnownClient> clients_;
  platform::AddressTable table_;
};

}  // namespace zolmar
