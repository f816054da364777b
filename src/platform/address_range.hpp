#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolmar::platform {

// A sender as the rest of the program sees it: an IPv4 sender that reached
// an IPv6 socket (a "::" listener takes both families) arrives as
// ::ffff:a.b.c.d, and is turned back into a.b.c.d so that address lists,
// caches and log lines see one address for one host.
boost::asio::ip::address normalised(const boost::asio::ip::address& address);

// The address in `text` (IPv4 or IPv6, no zone), normalised; nothing when
// it is not an address.
std::optional<boost::asio::ip::address> parse_address(std::string_view text);

// What a cap "per address" counts a sender under: its IPv4 address, or the
// /64 of its IPv6 address, the block one site usually holds, so that a
// sender cannot multiply its share by walking through its own addresses.
std::string sender_block(const boost::asio::ip::address& address);
// The same for a sender's address text; the text itself when it is no
// address.
std::string sender_block(const std::string& address);

// A block of IPv4 or IPv6 addresses: a network address and a prefix length.
// A single address is the block of its full length (/32, /128).
class AddressRange {
 public:
  // "192.0.2.7", "10.20.0.0/16", "2001:db8:20::/48", "::1". Throws
  // std::invalid_argument naming what is wrong: not an address, a zone
  // ("%eth0"), a prefix that is not a decimal number within the family's
  // length, or bits set beyond the prefix ("10.20.3.0/16" is refused: what
  // is matched must be what the text seems to say). An IPv4-mapped IPv6
  // block of at least /96 is read as the IPv4 block it names.
  static AddressRange parse(std::string_view text);

  bool is_v4() const { return v4_; }
  unsigned prefix() const { return prefix_; }
  // The family's full length (32 or 128).
  unsigned bits() const { return v4_ ? 32 : 128; }
  bool is_single_address() const { return prefix_ == bits(); }

  // Whether the (normalised) address lies in the block.
  bool contains(const boost::asio::ip::address& address) const;
  // Whether every address of `other` lies in this block.
  bool covers(const AddressRange& other) const;
  // Whether the two blocks share an address: one covers the other.
  bool overlaps(const AddressRange& other) const { return covers(other) || other.covers(*this); }

  // "10.20.0.0/16", "2001:db8:20::/48"; a single address without a prefix.
  std::string text() const;

  // The network address's octets in the family's length (4 or 16), for
  // tables that index blocks.
  std::string key() const;

  bool operator==(const AddressRange&) const = default;

 private:
  AddressRange(bool v4, const std::array<std::uint8_t, 16>& octets, unsigned prefix)
      : v4_(v4), octets_(octets), prefix_(prefix) {}

  bool v4_ = true;
  // IPv4 in the first four octets, the rest zero.
  std::array<std::uint8_t, 16> octets_{};
  unsigned prefix_ = 32;
};

}  // namespace zolmar::platform
