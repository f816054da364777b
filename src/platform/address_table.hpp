#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/address_range.hpp"

namespace zolmar::platform {

// Address blocks, each standing for an entry of its owner's list (by
// index), and the look-up of an address: the most specific block that holds
// it wins, so a host listed on its own is found before the subnet around it.
// A look-up costs one hash probe per distinct prefix length of its family
// (at most 33 or 129), whatever the number of blocks.
class AddressTable {
 public:
  // Adds the block for entry `index`. False (and nothing added) when the
  // same block is there already: two entries for one block would leave the
  // choice between them to chance.
  bool insert(const AddressRange& range, std::size_t index);

  // The index of the most specific block holding the address; nothing when
  // none does.
  std::optional<std::size_t> find(const boost::asio::ip::address& address) const;
  // The same for an address text; nothing for a text that is no address.
  std::optional<std::size_t> find(std::string_view address) const;

  std::size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }

  // The blocks in the order they were added, with their indexes.
  const std::vector<std::pair<AddressRange, std::size_t>>& ranges() const { return ranges_; }

  // Pairs of blocks (positions in ranges()) that share addresses, the wider
  // one first; each pair once, in the order of the narrower block.
  std::vector<std::pair<std::size_t, std::size_t>> overlapping() const;

 private:
  std::vector<std::pair<AddressRange, std::size_t>> ranges_;
  // (IPv4?, prefix length) -> masked network octets -> index; iterated from
  // the longest prefix down.
  std::map<std::pair<bool, unsigned>, std::unordered_map<std::string, std::size_t>, std::greater<>>
      by_prefix_;
};

}  // namespace zolmar::platform
