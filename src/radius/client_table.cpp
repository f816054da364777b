/*
 * Builds the table of senders a listener serves and looks a sender up in it. The address table
 * maps a block to an index into clients_, so a copied table needs no pointers mended; a table for
 * everyone skips the address lookup.
 */
#include "radius/client_table.hpp"

#include <stdexcept>

namespace zolmar {

ClientTable ClientTable::everyone(std::string secret) {
  ClientTable table;
  table.everyone_ = true;
  table.clients_.push_back({{}, std::move(secret), std::nullopt});
  return table;
}

ClientTable ClientTable::within(const std::vector<platform::AddressRange>& ranges,
                                std::string secret) {
  // All ranges share the single entry at index 0.
  ClientTable table;
  table.clients_.push_back({{}, std::move(secret), std::nullopt});
  // A block listed twice is the same permission twice.
  for (const auto& range : ranges)
    table.table_.insert(range, 0);
  return table;
}

ClientTable ClientTable::of(const std::vector<ClientConfig>& clients) {
  ClientTable table;
  for (const ClientConfig& client : clients) {
    // The size before push_back is the index the new entry will get: the third client is stored
    // under 2.
    if (!table.table_.insert(client.range, table.clients_.size()))
      throw std::invalid_argument("two clients of the range " + client.range.text());
    table.clients_.push_back({client.name, client.secret, client.require_message_authenticator});
  }
  return table;
}

ClientTable ClientTable::of_proxy(const ProxyConfig& proxy,
                                  const std::vector<platform::AddressRange>& hosts_whitelist) {
  if (!proxy.clients.empty())
    return of(proxy.clients);
  if (!hosts_whitelist.empty())
    return within(hosts_whitelist, proxy.radius_secret);
  return everyone(proxy.radius_secret);
}

ClientTable ClientTable::with_secret(const std::string& secret) const {
  ClientTable table = *this;
  for (KnownClient& client : table.clients_)
    client.secret = secret;
  return table;
}

// The pointer leads into this table's own vector, so it must not outlive the table.
const KnownClient* ClientTable::find(std::string_view host) const {
  if (everyone_)
    return &clients_.front();
  const auto index = table_.find(host);
  return index ? &clients_[*index] : nullptr;
}

}  // namespace zolmar
