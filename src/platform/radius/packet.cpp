/*
 * Converts attribute values between their text form and their wire octets, and keeps a packet's
 * attributes as an ordered list with one entry per name. Adding a value finds or creates the entry
 * with slot, turns text into octets with value_octets, checks the length with check_size and only
 * then stores it. Reading goes the other way: values pairs the stored octets with the entry's
 * type, and AttributeValue renders them. The type is fixed when an entry is created, from the
 * dictionary or from the decoder, and later values of that name follow it.
 */
#include "platform/radius/packet.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/text/escape.hpp"

namespace zolmar::platform::radius {
namespace {

constexpr std::uint8_t MESSAGE_AUTHENTICATOR = 80;
// A standard value fills at most 253 octets; a vendor value also gives up
// the vendor id and its own type and length octets.
constexpr std::size_t MAX_VALUE = 253;
// 253 less 4 octets of vendor id and 2 of the inner type and length.
constexpr std::size_t MAX_VENDOR_VALUE = 247;

// The cast to an unsigned octet matters where char is signed: 0x80 would otherwise widen to a
// negative number and set all the higher bits. The octets 01 02 give 258. More than 8 octets would
// push the first ones out.
std::uint64_t big_endian(std::string_view octets) {
  std::uint64_t number = 0;
  for (char octet : octets)
    number = (number << 8) | static_cast<std::uint8_t>(octet);
  return number;
}

// Fills from the last octet backwards, so 258 in 4 octets becomes 00 00 01 02. Higher bits that do
// not fit are dropped silently; value_octets checks the range first.
std::string to_big_endian(std::uint64_t number, std::size_t size) {
  std::string octets(size, '\0');
  for (std::size_t i = size; i-- > 0;) {
    octets[i] = static_cast<char>(number & 0xff);
    number >>= 8;
  }
  return octets;
}

// The types read as unsigned numbers. signed_integer is left out because its octets need a two's
// complement reading, which its callers do in a case of their own. A type listed here must have a
// fixed size, since number() compares against it.
bool is_number_type(AttributeType type) {
  switch (type) {
    case AttributeType::integer:
    case AttributeType::date:
    case AttributeType::byte:
    case AttributeType::short_integer:
    case AttributeType::integer64:
      return true;
    default:
      return false;
  }
}

// A dump shows text as 'text' (well-formed UTF-8 beyond ASCII as it is) and
// octets as b'octets' (every octet beyond printable ASCII as \xNN).
std::string quoted_text(std::string_view value) {
  std::string out = "'";
  text::append_escaped(out, value, {.single_quoted = true, .keep_utf8 = true});
  return out + "'";
}

std::string quoted_octets(std::string_view octets) {
  std::string out = "b'";
  text::append_escaped(out, octets, {.single_quoted = true, .keep_utf8 = false});
  return out + "'";
}

// The whole text must be the number: "12a", " 12", "+12" and an empty text give nullopt, and so
// does a number too large for the type. A minus sign is accepted for signed types only.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number number{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return number;
}

}  // namespace

std::string AttributeValue::text() const {
  switch (type_) {
    case AttributeType::ip_addr:
    case AttributeType::ipv6_addr: {
      const bool v4 = type_ == AttributeType::ip_addr;
      // inet_ntop reads 4 or 16 octets whatever the string holds, so a value of another length is
      // given back raw instead of being read past its end.
      if (octets_.size() != (v4 ? 4u : 16u))
        return octets_;
      char buffer[INET6_ADDRSTRLEN] = {};
      inet_ntop(v4 ? AF_INET : AF_INET6, octets_.data(), buffer, sizeof buffer);
      return buffer;
    }
    case AttributeType::signed_integer:
      if (octets_.size() != 4)
        return octets_;
      // Narrowed to 32 bits first, then reinterpreted as signed: FF FF FF FE gives -2.
      return std::to_string(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(octets_))));
    default:
      if (auto value = number())
        return std::to_string(*value);
      return octets_;
  }
}

// The size is checked because the constructor accepts octets of any length; a mismatch gives
// nullopt, and text() and printed() then fall back to the octets.
std::optional<std::uint64_t> AttributeValue::number() const {
  if (!is_number_type(type_) || octets_.size() != fixed_size(type_))
    return std::nullopt;
  return big_endian(octets_);
}

// Unlike text(), does not return raw octets: whatever cannot be shown as a number or an address is
// quoted and escaped. An address of the wrong length comes back raw from text() and is escaped
// here by quoted_text.
std::string AttributeValue::printed() const {
  switch (type_) {
    case AttributeType::string:
      return quoted_text(octets_);
    case AttributeType::ip_addr:
    case AttributeType::ipv6_addr:
      return quoted_text(text());
    case AttributeType::signed_integer:
      return octets_.size() == 4 ? text() : quoted_octets(octets_);
    default:
      if (auto value = number())
        return std::to_string(*value);
      return quoted_octets(octets_);
  }
}

Packet::Packet(const Dictionary& dictionary, std::uint8_t code, std::uint8_t identifier,
               const Authenticator& authenticator, std::string secret)
    : dictionary_(&dictionary),
      code_(code),
      identifier_(identifier),
      authenticator_(authenticator),
      secret_(std::move(secret)) {}

Packet::Attribute* Packet::find(std::string_view name) {
  for (auto& attribute : attributes_) {
    if (attribute.name == name)
      return &attribute;
  }
  return nullptr;
}

const Packet::Attribute* Packet::find(std::string_view name) const {
  for (const auto& attribute : attributes_) {
    if (attribute.name == name)
      return &attribute;
  }
  return nullptr;
}

// Gives the entry of a name, appending an empty one when there is none. An existing entry is used
// without asking the dictionary, so more values can be added to a received attribute it does not
// know. The reference is valid only until attributes_ next grows or shrinks.
Packet::Attribute& Packet::slot(std::string_view name) {
  if (auto* existing = find(name))
    return *existing;
  const auto* definition = dictionary_->find(name);
  if (!definition)
    throw PacketError("unknown attribute " + std::string(name));
  Attribute attribute;
  attribute.name = definition->name;
  attribute.vendor = definition->vendor;
  attribute.code = definition->code;
  // Hidden values and whole Vendor-Specific values travel as octets.
  attribute.type = definition->hidden || definition->type == AttributeType::vsa
                       ? AttributeType::octets
                       : definition->type;
  attributes_.push_back(std::move(attribute));
  return attributes_.back();
}

// Judges by the type stored in the entry, which is octets for hidden and vsa attributes, not by
// the type the dictionary names.
void Packet::check_size(const Attribute& attribute, std::size_t size) {
  const std::size_t limit = attribute.vendor != 0 ? MAX_VENDOR_VALUE : MAX_VALUE;
  if (size > limit) {
    throw PacketError(attribute.name + " value of " + std::to_string(size) +
                      " octets is longer than " + std::to_string(limit));
  }
  if (auto fixed = fixed_size(attribute.type); fixed && size != *fixed) {
    throw PacketError(attribute.name + " value of " + std::to_string(size) + " octets, expected " +
                      std::to_string(*fixed));
  }
  // A prefix value is a reserved octet, the prefix length and up to 16 address octets, hence 2 to
  // 18.
  if (attribute.type == AttributeType::ipv6_prefix && (size < 2 || size > 18)) {
    throw PacketError(attribute.name + " value of " + std::to_string(size) +
                      " octets, expected 2 to 18");
  }
}

std::string Packet::value_octets(const Attribute& attribute, std::string_view value) const {
  // The value is shown escaped: it may come from outside and hold control
  // characters that must not reach a log line as they are.
  auto bad = [&](const char* what) {
    return PacketError(quoted_text(value) + " is not " + what + " for " + attribute.name);
  };
  switch (attribute.type) {
    case AttributeType::ip_addr:
    case AttributeType::ipv6_addr: {
      const bool v4 = attribute.type == AttributeType::ip_addr;
      unsigned char address[16] = {};
      // inet_pton stops at a NUL, which must not hide trailing text.
      if (value.find('\0') != std::string_view::npos ||
          inet_pton(v4 ? AF_INET : AF_INET6, std::string(value).c_str(), address) != 1) {
        throw bad(v4 ? "an IPv4 address" : "an IPv6 address");
      }
      return std::string(reinterpret_cast<const char*>(address), v4 ? 4 : 16);
    }
    case AttributeType::integer:
    case AttributeType::date:
    case AttributeType::byte:
    case AttributeType::short_integer:
    case AttributeType::integer64: {
      const std::size_t size = *fixed_size(attribute.type);
      std::optional<std::uint64_t> number;
      // VALUE names are tried before decimal text, and a named number must pass the same range
      // check below. A name the dictionary lacks leaves just the decimal reading.
      if (const auto* definition = dictionary_->find(attribute.name)) {
        if (auto named = definition->named_values.find(value);
            named != definition->named_values.end()) {
          number = named->second;
        }
      }
      if (!number)
        number = parse_decimal<std::uint64_t>(value);
      // For a byte, 255 >> 8 is 0 and passes while 256 >> 8 is 1 and is refused. Eight-octet types
      // skip the test, since shifting a 64-bit number by 64 is undefined.
      if (!number || (size < 8 && *number >> (8 * size) != 0))
        throw bad("a number that fits");
      return to_big_endian(*number, size);
    }
    case AttributeType::signed_integer: {
      auto number = parse_decimal<std::int32_t>(value);
      if (!number)
        throw bad("a signed 32-bit number");
      return to_big_endian(static_cast<std::uint32_t>(*number), 4);
    }
    default:
      return std::string(value);
  }
}

std::vector<AttributeValue> Packet::values(std::string_view name) const {
  std::vector<AttributeValue> result;
  if (const auto* attribute = find(name)) {
    for (const auto& octets : attribute->values)
      result.emplace_back(attribute->type, octets);
  }
  return result;
}

bool Packet::contains(std::string_view name) const {
  return find(name) != nullptr;
}

std::vector<std::string> Packet::names() const {
  std::vector<std::string> result;
  for (const auto& attribute : attributes_)
    result.push_back(attribute.name);
  return result;
}

void Packet::add(std::string_view name, std::string_view value) {
  // Check before touching the packet, so a refused value leaves it unchanged.
  bool existed = contains(name);
  Attribute& attribute = slot(name);
  try {
    std::string octets = value_octets(attribute, value);
    check_size(attribute, octets.size());
    attribute.values.push_back(std::move(octets));
  } catch (...) {
    // slot appended the new entry at the end, so pop_back removes exactly that one. Without this,
    // a refused value would leave a name with no values, and contains would report it.
    if (!existed)
      attributes_.pop_back();
    throw;
  }
}

// The type of the given value is not compared, just its length against this attribute's rules.
// Hidden octets stay tied to the secret and authenticator of the packet they came from: to move a
// password, recover it there and hide it again for this packet.
void Packet::add(std::string_view name, const AttributeValue& value) {
  bool existed = contains(name);
  Attribute& attribute = slot(name);
  try {
    check_size(attribute, value.octets().size());
    attribute.values.push_back(value.octets());
  } catch (...) {
    if (!existed)
      attributes_.pop_back();
    throw;
  }
}

void Packet::set(std::string_view name, std::string_view value) {
  if (auto* attribute = find(name)) {
    // Converted and checked before the old values are replaced, so a refused value leaves them in
    // place.
    std::string octets = value_octets(*attribute, value);
    check_size(*attribute, octets.size());
    attribute->values.assign(1, octets);
  } else {
    add(name, value);
  }
}

void Packet::set(std::string_view name, const AttributeValue& value) {
  if (auto* attribute = find(name)) {
    check_size(*attribute, value.octets().size());
    attribute->values.assign(1, value.octets());
  } else {
    add(name, value);
  }
}

void Packet::remove(std::string_view name) {
  std::erase_if(attributes_, [&](const Attribute& attribute) { return attribute.name == name; });
}

// Does no checking of its own: the decoder judges sizes before calling. When the name is already
// present, its vendor, code and type are kept and the arguments for them are ignored.
void Packet::add_received(std::string_view name, std::uint32_t vendor, std::uint8_t code,
                          AttributeType type, std::string octets) {
  if (auto* attribute = find(name)) {
    attribute->values.push_back(std::move(octets));
    return;
  }
  attributes_.push_back(Attribute{std::string(name), vendor, code, type, {std::move(octets)}});
}

void Packet::add_message_authenticator() {
  // Matched by code and not by name, so one is dropped whatever the dictionary calls it.
  std::erase_if(attributes_, [](const Attribute& attribute) {
    return attribute.vendor == 0 && attribute.code == MESSAGE_AUTHENTICATOR;
  });
  const auto* definition = dictionary_->find(0, MESSAGE_AUTHENTICATOR);
  // The 16 zero octets only hold the place; encode_packet computes the real value. Inserting at
  // the front moves the other entries, so earlier pointers into the list become stale.
  attributes_.insert(attributes_.begin(),
                     Attribute{definition ? definition->name : "Message-Authenticator",
                               0,
                               MESSAGE_AUTHENTICATOR,
                               AttributeType::octets,
                               {std::string(16, '\0')}});
}

}  // namespace zolmar::platform::radius
