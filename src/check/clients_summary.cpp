/*
 * Sums up the configured clients for the check: one OK line counting entries and ranges, then a
 * warning for each overlapping pair the address table reports. The table is filled with every
 * client's range and its index, so that a pair can be traced back to its two entries. An empty
 * list gives no lines at all.
 */
#include "check/clients_summary.hpp"

#include <string>

#include "platform/address_table.hpp"

namespace zolmar {

namespace {

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// `index` counts from 0 and the text from 1, so index 2 reads "entry 3". The name is left out when
// it only repeats the address.
std::string entry_text(const std::vector<ClientConfig>& clients, std::size_t index) {
  const ClientConfig& client = clients[index];
  std::string text = "entry " + std::to_string(index + 1) + " (";
  if (client.name != client.address)
    text += client.name + ", ";
  return text + client.range.text() + ")";
}

}  // namespace

std::vector<CheckLine> clients_summary(const std::vector<ClientConfig>& clients) {
  std::vector<CheckLine> lines;
  if (clients.empty())
    return lines;
  platform::AddressTable table;
  std::size_t ranges = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    table.insert(clients[i].range, i);
    if (!clients[i].range.is_single_address())
      ++ranges;
  }
  lines.push_back({CheckOutcome::ok,
                   "CLIENTS: " + counted(clients.size(), "entry", "entries") + ", " +
                       counted(ranges, "range", "ranges"),
                   {},
                   {}});
  for (const auto& [wide, narrow] : table.overlapping()) {
    // A pair holds positions in table.ranges(), not indexes into `clients`; `second` is the index
    // stored at insertion.
    const std::size_t wide_entry = table.ranges()[wide].second;
    const std::size_t narrow_entry = table.ranges()[narrow].second;
    lines.push_back({CheckOutcome::warn,
                     "CLIENTS",
                     {},
                     "CLIENTS " + entry_text(clients, narrow_entry) + " lies within " +
                         entry_text(clients, wide_entry) + ": its senders use entry " +
                         std::to_string(narrow_entry + 1) + "'s secret, not entry " +
                         std::to_string(wide_entry + 1) + "'s."});
  }
  return lines;
}

}  // namespace zolmar
