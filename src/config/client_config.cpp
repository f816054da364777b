/*
 * Turns the CLIENTS list of PROXY into ClientConfig values in list order, stopping at the first
 * entry it refuses. Entries are parsed one at a time with plain std::invalid_argument messages;
 * the outer loop puts the entry's number in front and raises a ConfigException. A table of the
 * ranges seen so far catches a second entry for the same range.
 */
#include "config/client_config.hpp"

#include <stdexcept>

#include "platform/address_table.hpp"

namespace zolmar {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20. Tabs and line breaks are refused with the other control characters.
bool printable_line(const std::string& text) {
  for (const char c : text) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet < 0x20 || octet == 0x7F)
      return false;
  }
  return true;
}

}  // namespace

const std::string& ClientConfigParser::string_member(const ConfigJson& entry,
                                                     std::string_view key) {
  const ConfigJson* value = member(entry, key);
  // Empty texts do get this far, because remove_empty_config_fields does not enter lists. The
  // reference returned below points into `entry`, so it must not outlive it.
  if (!value || (value->is_string() && value->get_ref<const std::string&>().empty()))
    throw std::invalid_argument("\"" + std::string(key) + "\" is required and must not be empty");
  if (!value->is_string())
    throw std::invalid_argument("\"" + std::string(key) + "\" must be a text");
  return value->get_ref<const std::string&>();
}

std::vector<ClientConfig> ClientConfigParser::read(const ConfigJson& proxy_section) {
  std::vector<ClientConfig> clients;
  const ConfigJson* listed = member(proxy_section, "CLIENTS");
  if (!listed || listed->is_null())
    return clients;
  if (!listed->is_array() || listed->empty()) {
    throw ConfigException(
        "\"CLIENTS\" must be a non-empty list of objects, one per RADIUS client or address "
        "range.");
  }
  platform::AddressTable ranges;
  for (const ConfigJson& entry : *listed) {
    const std::size_t number = clients.size() + 1;
    const std::string which = "CLIENTS entry " + std::to_string(number);
    if (!entry.is_object())
      throw ConfigException(which + " must be a JSON object!");
    try {
      clients.push_back(read_entry(entry));
    } catch (const ConfigValueException& error) {
      throw ConfigException(which + ": " + message_for(error, "PROXY"));
    } catch (const std::invalid_argument& error) {
      // Adds the closing full stop, so messages thrown by read_entry and string_member carry none.
      throw ConfigException(which + ": " + error.what() + ".");
    }
    const ClientConfig& client = clients.back();
    if (!ranges.insert(client.range, clients.size() - 1)) {
      std::size_t earlier = 0;
      for (const auto& [range, index] : ranges.ranges()) {
        if (range == client.range)
          earlier = index + 1;
      }
      throw ConfigException(which + ": ADDRESS " + client.address + " is the range " +
                            client.range.text() + " of CLIENTS entry " + std::to_string(earlier) +
                            " already; each range may have one entry.");
    }
  }
  return clients;
}

ClientConfig ClientConfigParser::read_entry(const ConfigJson& entry) {
  ClientConfig client;
  client.address = string_member(entry, "ADDRESS");
  try {
    client.range = platform::AddressRange::parse(client.address);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument("ADDRESS " + client.address + " is invalid: " + error.what());
  }
  client.secret = string_member(entry, "SECRET");
  client.name = text_or(entry, "NAME", "");
  // Covers a missing NAME and one written as "". It comes before the printable check, so the name
  // that is finally used is the one checked.
  if (client.name.empty())
    client.name = client.address;
  if (!printable_line(client.name))
    throw std::invalid_argument("\"NAME\" must be one line of printable text");
  if (const ConfigJson* require = member(entry, "REQUIRE_MESSAGE_AUTHENTICATOR"))
    client.require_message_authenticator =
        parse_bool_value(*require, "REQUIRE_MESSAGE_AUTHENTICATOR");
  return client;
}

}  // namespace zolmar
