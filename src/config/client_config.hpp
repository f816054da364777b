#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/abstract_config_parser.hpp"
#include "platform/address_range.hpp"

namespace zolmar {

// One entry of PROXY CLIENTS: a RADIUS client (or a block of them) with its
// own shared secret and the name log lines call it by.
struct ClientConfig {
  // ADDRESS as written ("10.20.0.0/16", "2001:db8:20::/48", "192.0.2.7").
  std::string address;
  platform::AddressRange range = platform::AddressRange::parse("0.0.0.0");
  // Checks the client's requests and signs the replies; never empty.
  std::string secret;
  // NAME; the address as written when not given.
  std::string name;
  // Overrides the server's REQUIRE_MESSAGE_AUTHENTICATOR for this client.
  std::optional<bool> require_message_authenticator;
};

// Reads PROXY CLIENTS. Refused with a ConfigException that names the entry
// (counted from 1): a CLIENTS that is not a non-empty list, an entry that is
// not an object, an ADDRESS that is missing or not an address or CIDR block,
// two entries of the same block, a SECRET that is missing, empty or not a
// text, a NAME that is not one line of printable text, and a
// REQUIRE_MESSAGE_AUTHENTICATOR that is not a boolean.
class ClientConfigParser : public ConfigParserBase {
 public:
  // No member CLIENTS (or null) gives an empty list.
  static std::vector<ClientConfig> read(const ConfigJson& proxy_section);

 private:
  static ClientConfig read_entry(const ConfigJson& entry);
  // A required text that must be a JSON string: a number here is a mistake
  // (a secret of digits would lose its leading zeros). std::invalid_argument
  // when missing, empty or of another kind.
  static const std::string& string_member(const ConfigJson& entry, std::string_view key);
};

}  // namespace zolmar
