/*
 * Finds the most specific block for an address by trying one hash table per prefix length, longest
 * first. insert() fills both those tables and the ordered list that overlapping() compares pair by
 * pair.
 */
#include "platform/address_table.hpp"

namespace zolmar::platform {

namespace ip = boost::asio::ip;

bool AddressTable::insert(const AddressRange& range, std::size_t index) {
  auto& blocks = by_prefix_[{range.is_v4(), range.prefix()}];
  if (!blocks.emplace(range.key(), index).second)
    return false;
  // Reached only for a new block, so the list and the hash tables hold the same blocks.
  ranges_.emplace_back(range, index);
  return true;
}

std::optional<std::size_t> AddressTable::find(const ip::address& address) const {
  const ip::address plain = normalised(address);
  const bool v4 = plain.is_v4();
  const unsigned bits = v4 ? 32 : 128;
  // The map sorts in descending order, so within a family the longest prefix comes first and the
  // first hit is the most specific.
  for (const auto& [length, blocks] : by_prefix_) {
    if (length.first != v4)
      continue;
    // The address's own block of this length: its network address written
    // back as a range (the host bits cleared).
    std::string key;
    if (v4) {
      const auto octets = plain.to_v4().to_bytes();
      key.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
    } else {
      const auto octets = plain.to_v6().to_bytes();
      key.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
    }
    for (unsigned bit = length.second; bit < bits; ++bit)
      key[bit / 8] = static_cast<char>(key[bit / 8] & ~(0x80 >> (bit % 8)));
    if (const auto found = blocks.find(key); found != blocks.end())
      return found->second;
  }
  return std::nullopt;
}

std::optional<std::size_t> AddressTable::find(std::string_view address) const {
  const auto parsed = parse_address(address);
  if (!parsed)
    return std::nullopt;
  return find(*parsed);
}

std::vector<std::pair<std::size_t, std::size_t>> AddressTable::overlapping() const {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t narrow = 0; narrow < ranges_.size(); ++narrow) {
    for (std::size_t wide = 0; wide < ranges_.size(); ++wide) {
      // Blocks of equal length either coincide, which insert() refuses, or share nothing, so a
      // strictly shorter prefix is enough and yields each pair once.
      if (wide != narrow && ranges_[wide].first.prefix() < ranges_[narrow].first.prefix() &&
          ranges_[wide].first.covers(ranges_[narrow].first)) {
        pairs.emplace_back(wide, narrow);
      }
    }
  }
  return pairs;
}

}  // namespace zolmar::platform
