/*
 * Parses, compares and prints IP addresses and address blocks. Both families are held as 16 octets
 * plus a prefix length, so one set of bit routines serves them all. IPv4-mapped IPv6 addresses are
 * turned into IPv4 on every path that parses or matches, because blocks of different families
 * never match. parse() refuses set host bits, which lets equality and key() compare octets
 * directly.
 */
#include "platform/address_range.hpp"

#include <charconv>
#include <stdexcept>

namespace zolmar::platform {

namespace ip = boost::asio::ip;

namespace {

using Octets = std::array<std::uint8_t, 16>;

// The unused twelve octets of an IPv4 address must stay zero, since the equality of ranges
// compares the whole array.
Octets octets_of(const ip::address& address) {
  Octets octets{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), octets.begin());
  } else {
    octets = address.to_v6().to_bytes();
  }
  return octets;
}

// Whether the first `prefix` bits of the two agree.
bool same_prefix(const Octets& a, const Octets& b, unsigned prefix) {
  // Compares whole octets first, then the bits left over: a prefix of 20 checks octets 0 and 1,
  // then octet 2 under the mask 0xF0.
  unsigned i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i])
      return false;
  }
  // Must come before the masked comparison: after a full 128-bit prefix i is 16, one past the end.
  if (prefix == 0)
    return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

bool host_bits_clear(const Octets& octets, unsigned prefix, unsigned bits) {
  for (unsigned bit = prefix; bit < bits; ++bit) {
    if (octets[bit / 8] & (0x80 >> (bit % 8)))
      return false;
  }
  return true;
}

}  // namespace

ip::address normalised(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::optional<ip::address> parse_address(std::string_view text) {
  // Checked first because make_address accepts an IPv6 zone.
  if (text.find('%') != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  if (ec)
    return std::nullopt;
  return normalised(address);
}

std::string sender_block(const ip::address& address) {
  const ip::address plain = normalised(address);
  if (plain.is_v4())
    return plain.to_string();
  auto octets = plain.to_v6().to_bytes();
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 counts under "2001:db8:1:2::/64".
  std::fill(octets.begin() + 8, octets.end(), 0);
  return ip::address_v6(octets).to_string() + "/64";
}

std::string sender_block(const std::string& address) {
  const auto parsed = parse_address(address);
  return parsed ? sender_block(*parsed) : address;
}

AddressRange AddressRange::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  if (address_text.find('%') != std::string_view::npos)
    throw std::invalid_argument("a zone (\"%...\") has no place in an address range");
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(address_text), ec);
  if (ec)
    throw std::invalid_argument("not an IPv4 or IPv6 address");
  const unsigned bits = address.is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // from_chars takes no plus sign or leading space, and a tail as in "16x" leaves end short of
    // the text, so each of these is refused.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        prefix > bits) {
      throw std::invalid_argument("the prefix length must be a number from 0 to " +
                                  std::to_string(bits));
    }
  }
  const Octets octets = octets_of(address);
  if (!host_bits_clear(octets, prefix, bits)) {
    throw std::invalid_argument("bits are set beyond the /" + std::to_string(prefix) +
                                " prefix; the network address is " +
                                AddressRange(address.is_v4(), octets, prefix).text());
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= 96) {
    Octets v4{};
    std::copy(octets.begin() + 12, octets.end(), v4.begin());
    return AddressRange(true, v4, prefix - 96);
  }
  return AddressRange(address.is_v4(), octets, prefix);
}

bool AddressRange::contains(const ip::address& address) const {
  const ip::address plain = normalised(address);
  if (plain.is_v4() != v4_)
    return false;
  return same_prefix(octets_, octets_of(plain), prefix_);
}

bool AddressRange::covers(const AddressRange& other) const {
  return v4_ == other.v4_ && prefix_ <= other.prefix_ &&
         same_prefix(octets_, other.octets_, prefix_);
}

std::string AddressRange::text() const {
  Octets network = octets_;
  // Shown as the network address, whatever was written.
  for (unsigned bit = prefix_; bit < bits(); ++bit)
    network[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  std::string address;
  if (v4_) {
    address = ip::address_v4({network[0], network[1], network[2], network[3]}).to_string();
  } else {
    address = ip::address_v6(network).to_string();
  }
  if (is_single_address())
    return address;
  return address + "/" + std::to_string(prefix_);
}

std::string AddressRange::key() const {
  return std::string(reinterpret_cast<const char*>(octets_.data()), v4_ ? 4 : 16);
}

}  // namespace zolmar::platform
