#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_error.hpp"
#include "platform/radius/dictionary.hpp"

namespace zolmar::platform::radius {

// Packet codes (RFC 2865 section 3, RFC 2866, RFC 5997).
inline constexpr std::uint8_t ACCESS_REQUEST = 1;
inline constexpr std::uint8_t ACCESS_ACCEPT = 2;
inline constexpr std::uint8_t ACCESS_REJECT = 3;
inline constexpr std::uint8_t ACCOUNTING_REQUEST = 4;
inline constexpr std::uint8_t ACCOUNTING_RESPONSE = 5;
inline constexpr std::uint8_t ACCESS_CHALLENGE = 11;
inline constexpr std::uint8_t STATUS_SERVER = 12;

inline constexpr std::size_t HEADER_SIZE = 20;
inline constexpr std::size_t MAX_PACKET_SIZE = 4096;

// The 16-octet Request or Response Authenticator.
using Authenticator = std::array<std::uint8_t, 16>;

// A datagram that breaks the RADIUS length rules, an attribute or value that
// cannot be encoded, or a hidden password that cannot be recovered.
using PacketError = NamedErrorOf<"PacketError">;

// One value of an attribute: its type and its octets as they travel.
// Octet strings are held in std::string, as everywhere in the codec.
class AttributeValue {
 public:
  AttributeValue(AttributeType type, std::string octets)
      : type_(type), octets_(std::move(octets)) {}

  AttributeType type() const { return type_; }
  // The value octets as on the wire (hidden octets for User-Password).
  const std::string& octets() const { return octets_; }
  // Text: a string value as it is, an address in its usual notation, a
  // number in decimal; any other type gives its octets.
  std::string text() const;
  // The number of an integer, date, byte, short or integer64 value.
  std::optional<std::uint64_t> number() const;
  // The value as a packet dump shows it: 'text' in single quotes (addresses
  // too), numbers bare, octets as b'..' with \xNN for non-printable octets.
  std::string printed() const;

  bool operator==(const AttributeValue&) const = default;

 private:
  AttributeType type_;
  std::string octets_;
};

// One RADIUS packet: header fields, the shared secret it is protected with,
// and its attributes. Each attribute name maps to its values in order; names
// keep the order of their first appearance, and all values of a name are
// encoded together. Attributes the dictionary does not know are kept as
// opaque octets ("Attribute-<n>", "Vendor-<v>-Attribute-<n>", or the whole
// "Vendor-Specific" value for an unknown vendor) and encoded unchanged.
// The dictionary must outlive the packet.
class Packet {
 public:
  Packet(const Dictionary& dictionary, std::uint8_t code, std::uint8_t identifier,
         const Authenticator& authenticator, std::string secret);

  std::uint8_t code() const { return code_; }
  void set_code(std::uint8_t code) { code_ = code; }
  std::uint8_t identifier() const { return identifier_; }
  void set_identifier(std::uint8_t identifier) { identifier_ = identifier; }
  const Authenticator& authenticator() const { return authenticator_; }
  void set_authenticator(const Authenticator& authenticator) { authenticator_ = authenticator; }
  const std::string& secret() const { return secret_; }
  void set_secret(std::string secret) { secret_ = std::move(secret); }
  const Dictionary& dictionary() const { return *dictionary_; }

  // The values of a name, in order; empty when the packet has none.
  std::vector<AttributeValue> values(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Attribute names in order of first appearance.
  std::vector<std::string> names() const;

  // Appends a value. It is given as its type asks: text for string, the
  // octets for octets (and for hidden attributes such as User-Password),
  // address text for ipaddr/ipv6addr, a decimal number or a VALUE name for
  // numbers. Fails with PacketError for an unknown name or a value that does
  // not fit the type.
  void add(std::string_view name, std::string_view value);
  // Appends a value taken from another packet, octets unchanged.
  void add(std::string_view name, const AttributeValue& value);
  // Replaces all values of the name by this one (keeping its place).
  void set(std::string_view name, std::string_view value);
  void set(std::string_view name, const AttributeValue& value);
  // Removes the name and its values; nothing happens when it is absent.
  void remove(std::string_view name);

  // Appends octets under a name with its wire identity, for the decoder
  // (unknown attributes get names of their own this way).
  void add_received(std::string_view name, std::uint32_t vendor, std::uint8_t code,
                    AttributeType type, std::string octets);

  // Puts an empty Message-Authenticator first, to be computed when the packet
  // is encoded (any earlier one is dropped).
  void add_message_authenticator();

  struct Attribute {
    std::string name;
    std::uint32_t vendor = 0;
    std::uint8_t code = 0;
    AttributeType type = AttributeType::octets;
    std::vector<std::string> values;
  };
  // The attributes in encoding order, for the encoder.
  const std::vector<Attribute>& attributes() const { return attributes_; }

 private:
  Attribute& slot(std::string_view name);
  Attribute* find(std::string_view name);
  const Attribute* find(std::string_view name) const;
  std::string value_octets(const Attribute& attribute, std::string_view value) const;
  static void check_size(const Attribute& attribute, std::size_t size);

  const Dictionary* dictionary_;
  std::uint8_t code_;
  std::uint8_t identifier_;
  Authenticator authenticator_;
  std::string secret_;
  std::vector<Attribute> attributes_;
};

}  // namespace zolmar::platform::radius
