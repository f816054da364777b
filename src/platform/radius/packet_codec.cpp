/*
 * Translates between datagrams and Packet objects, and computes the MD5 digests that protect them.
 * decode checks the header lengths, walks the attributes with for_each_item and stores each value;
 * it leaves passwords hidden and verifies no digest, which recover_password,
 * verify_response_authenticator and check_message_authenticator do separately. Encoding goes
 * through encode_packet, which fills in the Message-Authenticator after everything else is
 * written, and encode_reply then replaces the authenticator field. The order matters, since each
 * digest covers octets written before it. Failures are reported as PacketError, except that the
 * two verifying functions answer a malformed datagram with their result.
 */
#include "platform/radius/packet_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>

#include "platform/text/utf8.hpp"

namespace zolmar::platform::radius {
namespace {

constexpr std::uint8_t VENDOR_SPECIFIC = 26;
constexpr std::uint8_t MESSAGE_AUTHENTICATOR = 80;
constexpr std::size_t MD5_SIZE = 16;

std::uint8_t octet_at(std::string_view data, std::size_t index) {
  return static_cast<std::uint8_t>(data[index]);
}

// Octets 2 and 3 hold the length, high octet first: 00 26 is 38. The caller must have made sure
// that the datagram reaches that far.
std::size_t declared_length(std::string_view datagram) {
  return (std::size_t{octet_at(datagram, 2)} << 8) | octet_at(datagram, 3);
}

// A view, not a copy: the authenticator must outlive it.
std::string_view as_view(const Authenticator& authenticator) {
  return {reinterpret_cast<const char*>(authenticator.data()), authenticator.size()};
}

// Fetched once: looking the algorithm up on every digest costs more than
// the digest of a small packet.
const EVP_MD* md5_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // A failed fetch is remembered as well, so every later digest throws here again.
  if (!algorithm)
    throw PacketError("MD5 is not available");
  return algorithm;
}

// Digests the parts as if they were joined, without building the joined string.
std::array<std::uint8_t, MD5_SIZE> md5(std::initializer_list<std::string_view> parts) {
  std::array<std::uint8_t, MD5_SIZE> digest{};
  const EVP_MD* algorithm = md5_algorithm();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Failures are gathered in ok instead of thrown at once, so that the context is freed on every
  // path; freeing a null context does nothing.
  bool ok = context && EVP_DigestInit_ex(context, algorithm, nullptr) == 1;
  for (auto part : parts) {
    ok = ok && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  }
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
  EVP_MD_CTX_free(context);
  if (!ok)
    throw PacketError("MD5 failed");
  return digest;
}

// HMAC-MD5 (RFC 2104) from two digests.
std::array<std::uint8_t, MD5_SIZE> hmac_md5(std::string_view key, std::string_view data) {
  constexpr std::size_t BLOCK = 64;
  std::string block(BLOCK, '\0');
  // A key longer than the block is replaced by its 16-octet digest; a shorter one is used as it
  // is. Either way the rest of the block stays zero, as HMAC requires.
  if (key.size() > BLOCK) {
    auto short_key = md5({key});
    std::copy(short_key.begin(), short_key.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::string inner_pad = block;
  std::string outer_pad = block;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    inner_pad[i] = static_cast<char>(inner_pad[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(outer_pad[i] ^ 0x5c);
  }
  // The inner digest covers the padded key and the data, the outer one the other padded key and
  // the inner digest.
  auto inner = md5({inner_pad, data});
  return md5({outer_pad, std::string_view(reinterpret_cast<const char*>(inner.data()), MD5_SIZE)});
}

// CRYPTO_memcmp takes a time that does not depend on where the octets differ, which memcmp does
// not promise; digests are compared through this for that reason.
bool same(const void* a, const void* b, std::size_t size) {
  return CRYPTO_memcmp(a, b, size) == 0;
}

// Checks the length rules of the header; gives the declared length.
std::size_t checked_length(std::string_view datagram) {
  // Must come first: declared_length reads octets 2 and 3, which a shorter datagram may not have.
  if (datagram.size() < HEADER_SIZE) {
    throw PacketError("datagram of " + std::to_string(datagram.size()) +
                      " octets is shorter than the 20-octet header");
  }
  std::size_t length = declared_length(datagram);
  if (length < HEADER_SIZE || length > MAX_PACKET_SIZE) {
    throw PacketError("declared length " + std::to_string(length) + " is outside 20..4096");
  }
  // Only a datagram that is too short is refused. Octets after the declared length are padding,
  // and callers cut them off with the length returned here.
  if (datagram.size() < length) {
    throw PacketError("datagram of " + std::to_string(datagram.size()) +
                      " octets is shorter than its declared length " + std::to_string(length));
  }
  return length;
}

// Splits a run of type-length-value items (the attributes of a packet, or the
// sub-attributes of a Vendor-Specific value). `where` names the run in errors.
template <typename OnItem>
void for_each_item(std::string_view run, std::size_t base_offset, const std::string& where,
                   OnItem on_item) {
  std::size_t offset = 0;
  while (offset < run.size()) {
    // Counted from the start of the packet, also for sub-attributes, so error texts point into the
    // datagram.
    const std::size_t at = base_offset + offset;
    if (run.size() - offset < 2) {
      throw PacketError("attribute header at offset " + std::to_string(at) + " is cut off by " +
                        where);
    }
    const std::uint8_t type = octet_at(run, offset);
    const std::size_t length = octet_at(run, offset + 1);
    // The length counts its own two header octets, so 2 means an empty value. A length of 0 would
    // leave the offset where it is and the loop would never end.
    if (length < 2) {
      throw PacketError("attribute " + std::to_string(type) + " at offset " + std::to_string(at) +
                        " has length " + std::to_string(length) + ", below 2");
    }
    if (length > run.size() - offset) {
      throw PacketError("attribute " + std::to_string(type) + " at offset " + std::to_string(at) +
                        " with length " + std::to_string(length) + " runs past " + where);
    }
    // With length 6, the value is the 4 octets after the header and the next item starts 6 octets
    // on.
    on_item(type, run.substr(offset + 2, length - 2), at);
    offset += length;
  }
}

// Applies the size rules of Packet::check_size to a received value. The upper limit is not
// repeated, because the one-octet length field already keeps a value within 253 octets.
void check_received_size(const AttributeDefinition& definition, std::size_t size) {
  if (definition.hidden)
    return;  // judged when recovered
  if (auto fixed = fixed_size(definition.type); fixed && size != *fixed) {
    throw PacketError(definition.name + " value of " + std::to_string(size) + " octets, expected " +
                      std::to_string(*fixed));
  }
  if (definition.type == AttributeType::ipv6_prefix && (size < 2 || size > 18)) {
    throw PacketError(definition.name + " value of " + std::to_string(size) +
                      " octets, expected 2 to 18");
  }
}

// Must follow the same rule as Packet::slot, so that received and locally added values of one name
// have the same type.
AttributeType received_type(const AttributeDefinition& definition) {
  return definition.hidden || definition.type == AttributeType::vsa ? AttributeType::octets
                                                                    : definition.type;
}

void decode_vendor_specific(Packet& packet, std::string_view value, std::size_t offset) {
  const Dictionary& dictionary = packet.dictionary();
  // Four octets of vendor id and at least one more. The reads below rely on this check.
  if (value.size() < 5) {
    throw PacketError("Vendor-Specific attribute at offset " + std::to_string(offset) + " has " +
                      std::to_string(value.size()) +
                      " value octets, fewer than a vendor id and one octet");
  }
  const auto vendor = static_cast<std::uint32_t>(
      (std::uint32_t{octet_at(value, 0)} << 24) | (std::uint32_t{octet_at(value, 1)} << 16) |
      (std::uint32_t{octet_at(value, 2)} << 8) | octet_at(value, 3));
  if (!dictionary.has_vendor(vendor)) {
    // A vendor we don't know may use any layout: keep its value whole.
    const auto* definition = dictionary.find(0, VENDOR_SPECIFIC);
    packet.add_received(definition ? definition->name : "Vendor-Specific", 0, VENDOR_SPECIFIC,
                        AttributeType::octets, std::string(value));
    return;
  }
  const std::string where = "its Vendor-Specific attribute (vendor " + std::to_string(vendor) + ")";
  // The sub-attributes start 6 octets into the attribute, after its 2-octet header and the vendor
  // id: for an attribute at offset 20 the first one is reported at 26. A bad one throws and so
  // fails the whole packet.
  for_each_item(value.substr(4), offset + 6, where,
                [&](std::uint8_t type, std::string_view sub_value, std::size_t) {
                  if (const auto* definition = dictionary.find(vendor, type)) {
                    check_received_size(*definition, sub_value.size());
                    packet.add_received(definition->name, vendor, type, received_type(*definition),
                                        std::string(sub_value));
                  } else {
                    packet.add_received(
                        "Vendor-" + std::to_string(vendor) + "-Attribute-" + std::to_string(type),
                        vendor, type, AttributeType::octets, std::string(sub_value));
                  }
                });
}

// The length octet counts the two header octets too, so the value may have at most 253 octets; a
// longer one would wrap the length.
void append_attribute(std::string& out, std::uint8_t code, std::string_view value) {
  out += static_cast<char>(code);
  out += static_cast<char>(value.size() + 2);
  out += value;
}

// Encodes the header and attributes with `authenticator` in the authenticator
// field and computes the Message-Authenticator, if any.
std::string encode_packet(const Packet& packet, bool add_message_authenticator) {
  std::string out(HEADER_SIZE, '\0');
  out[0] = static_cast<char>(packet.code());
  out[1] = static_cast<char>(packet.identifier());
  std::copy(packet.authenticator().begin(), packet.authenticator().end(), out.begin() + 4);

  std::optional<std::size_t> message_authenticator_at;
  auto put_message_authenticator = [&] {
    if (message_authenticator_at)
      return;  // one per packet
    append_attribute(out, MESSAGE_AUTHENTICATOR, std::string(MD5_SIZE, '\0'));
    // Remembers where the value starts. As the first attribute, it begins at 22: 20 header octets,
    // then its own type and length.
    message_authenticator_at = out.size() - MD5_SIZE;
  };
  if (add_message_authenticator)
    put_message_authenticator();

  for (const auto& attribute : packet.attributes()) {
    if (attribute.vendor == 0 && attribute.code == MESSAGE_AUTHENTICATOR) {
      // Never sent as stored: it is computed for this packet.
      put_message_authenticator();
      continue;
    }
    // Each value becomes an attribute of its own. Sub-attributes that arrived together in one
    // Vendor-Specific are sent in separate ones, each with the vendor id in front.
    for (const auto& value : attribute.values) {
      if (attribute.vendor == 0) {
        append_attribute(out, attribute.code, value);
        continue;
      }
      std::string vendor_value;
      vendor_value += static_cast<char>((attribute.vendor >> 24) & 0xff);
      vendor_value += static_cast<char>((attribute.vendor >> 16) & 0xff);
      vendor_value += static_cast<char>((attribute.vendor >> 8) & 0xff);
      vendor_value += static_cast<char>(attribute.vendor & 0xff);
      append_attribute(vendor_value, attribute.code, value);
      append_attribute(out, VENDOR_SPECIFIC, vendor_value);
    }
  }
  if (out.size() > MAX_PACKET_SIZE) {
    throw PacketError("encoded packet of " + std::to_string(out.size()) +
                      " octets is longer than 4096");
  }
  // The final size has to be in the header before the Message-Authenticator is computed, because
  // the digest covers the length field.
  out[2] = static_cast<char>(out.size() >> 8);
  out[3] = static_cast<char>(out.size() & 0xff);
  if (message_authenticator_at) {
    // Computed over the complete packet while its own 16 octets are still zero, and with the
    // packet's current authenticator in the header. A change to the output after this would make
    // it wrong, apart from the authenticator that encode_reply puts in.
    auto mac = hmac_md5(packet.secret(), out);
    std::copy(mac.begin(), mac.end(), out.begin() + static_cast<long>(*message_authenticator_at));
  }
  return out;
}

}  // namespace

// Values are copied, so the packet does not refer to the datagram afterwards. Codes the dictionary
// lacks are kept under a made-up name such as "Attribute-200" and can be encoded again by their
// number.
Packet decode(std::string_view datagram, std::string secret, const Dictionary& dictionary) {
  const std::size_t length = checked_length(datagram);
  Authenticator authenticator{};
  std::copy_n(datagram.begin() + 4, authenticator.size(), authenticator.begin());
  Packet packet(dictionary, octet_at(datagram, 0), octet_at(datagram, 1), authenticator,
                std::move(secret));
  // Cut at the declared length, so padding behind it is not read as attributes.
  for_each_item(datagram.substr(HEADER_SIZE, length - HEADER_SIZE), HEADER_SIZE,
                "the end of the packet",
                [&](std::uint8_t code, std::string_view value, std::size_t offset) {
                  if (code == VENDOR_SPECIFIC) {
                    decode_vendor_specific(packet, value, offset);
                  } else if (const auto* definition = dictionary.find(0, code)) {
                    check_received_size(*definition, value.size());
                    packet.add_received(definition->name, 0, code, received_type(*definition),
                                        std::string(value));
                  } else {
                    packet.add_received("Attribute-" + std::to_string(code), 0, code,
                                        AttributeType::octets, std::string(value));
                  }
                });
  return packet;
}

Packet decode(std::span<const std::uint8_t> datagram, std::string secret,
              const Dictionary& dictionary) {
  return decode(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()),
                std::move(secret), dictionary);
}

// The reply starts with the request's authenticator because both digests of a reply are computed
// over it: the Message-Authenticator and the Response Authenticator. No attributes are carried
// over.
Packet create_reply(const Packet& request, std::uint8_t code) {
  return Packet(request.dictionary(), code, request.identifier(), request.authenticator(),
                request.secret());
}

// Expects the packet to still hold the request's authenticator, as create_reply leaves it.
std::string encode_reply(const Packet& reply, bool add_message_authenticator) {
  std::string out = encode_packet(reply, add_message_authenticator);
  // Taken while the authenticator field still holds the request's value and the
  // Message-Authenticator is already filled in; only then is the field overwritten with the
  // result. Swapping the steps would give a digest that verify_response_authenticator rejects.
  auto response = md5({out, reply.secret()});
  std::copy(response.begin(), response.end(), out.begin() + 4);
  return out;
}

// The authenticator goes out as the packet holds it, so it must be set before hide_password is
// used: passwords hidden under another one could not be recovered by the receiver.
std::string encode_request(const Packet& request, bool add_message_authenticator) {
  return encode_packet(request, add_message_authenticator);
}

// Undoes hide_password block by block. The key of a block is the MD5 of the secret and the
// preceding hidden block, or the packet's authenticator for the first. Of 32 octets, the second 16
// are thus unlocked with hidden octets 0 to 15.
std::string recover_password(const Packet& packet, std::string_view hidden) {
  if (hidden.size() < 16 || hidden.size() > 128 || hidden.size() % 16 != 0) {
    throw PacketError("hidden password of " + std::to_string(hidden.size()) +
                      " octets is not 16 to 128 octets in multiples of 16");
  }
  std::string clear(hidden.size(), '\0');
  std::string_view previous = as_view(packet.authenticator());
  for (std::size_t block = 0; block < hidden.size(); block += 16) {
    auto key = md5({packet.secret(), previous});
    for (std::size_t i = 0; i < 16; ++i) {
      clear[block + i] = static_cast<char>(octet_at(hidden, block + i) ^ key[i]);
    }
    // The hidden block, not the recovered one, feeds the next key.
    previous = hidden.substr(block, 16);
  }
  // Removes the zero padding. Zero octets that ended the password itself cannot be told from
  // padding and go too.
  while (!clear.empty() && clear.back() == '\0')
    clear.pop_back();
  // A wrong secret gives arbitrary octets, which often fail here; passing does not prove that the
  // secret was right.
  if (!text::is_valid_utf8(clear))
    throw PacketError("recovered password is not valid UTF-8");
  return clear;
}

std::string hide_password(const Packet& packet, std::string_view text) {
  if (text.size() > 128) {
    throw PacketError("password of " + std::to_string(text.size()) + " octets is longer than 128");
  }
  // Rounds up to whole blocks of 16, with one block at the least: 0 and 16 octets give 16, 17 give
  // 32. The unused end stays zero.
  std::string hidden(std::max<std::size_t>(16, (text.size() + 15) / 16 * 16), '\0');
  std::copy(text.begin(), text.end(), hidden.begin());
  std::string_view previous = as_view(packet.authenticator());
  for (std::size_t block = 0; block < hidden.size(); block += 16) {
    auto key = md5({packet.secret(), previous});
    for (std::size_t i = 0; i < 16; ++i) {
      hidden[block + i] = static_cast<char>(octet_at(hidden, block + i) ^ key[i]);
    }
    // Points at the block just hidden in place, which keys the next one. The view stays valid
    // because the string is not resized in the loop.
    previous = std::string_view(hidden).substr(block, 16);
  }
  return hidden;
}

// Repeats the digest of encode_reply: the first four octets, the request's authenticator in place
// of the received one, the attributes and the secret. Bad lengths give false instead of an
// exception, and octets behind the declared length are not covered.
bool verify_response_authenticator(std::string_view reply_datagram,
                                   const Authenticator& request_authenticator,
                                   std::string_view secret) {
  if (reply_datagram.size() < HEADER_SIZE)
    return false;
  const std::size_t length = declared_length(reply_datagram);
  if (length < HEADER_SIZE || length > MAX_PACKET_SIZE || length > reply_datagram.size()) {
    return false;
  }
  auto expected = md5({reply_datagram.substr(0, 4), as_view(request_authenticator),
                       reply_datagram.substr(HEADER_SIZE, length - HEADER_SIZE), secret});
  return same(expected.data(), reply_datagram.data() + 4, MD5_SIZE);
}

MessageAuthenticatorCheck check_message_authenticator(
    std::string_view datagram, std::string_view secret,
    const std::optional<Authenticator>& request_authenticator) {
  std::size_t length = 0;
  std::optional<std::size_t> value_at;
  bool well_formed = true;
  try {
    length = checked_length(datagram);
    for_each_item(datagram.substr(HEADER_SIZE, length - HEADER_SIZE), HEADER_SIZE,
                  "the end of the packet",
                  [&](std::uint8_t code, std::string_view value, std::size_t offset) {
                    if (code != MESSAGE_AUTHENTICATOR)
                      return;
                    // A second one or a wrong size only sets a flag here, and the walk goes on, so
                    // later items are still checked. value_at is set even then, which keeps a
                    // malformed one from being reported as absent.
                    if (value_at || value.size() != MD5_SIZE)
                      well_formed = false;
                    value_at = offset + 2;
                  });
  } catch (const PacketError&) {
    return MessageAuthenticatorCheck::invalid;
  }
  if (!value_at)
    return MessageAuthenticatorCheck::absent;
  // Must come before the digest: the steps below overwrite and compare 16 octets at value_at,
  // which a shorter value does not have.
  if (!well_formed)
    return MessageAuthenticatorCheck::invalid;

  // Rebuilds the octets as they were when the sender computed the value, with the 16 octets zero.
  // The work is done on a copy, so the received value remains in the datagram for the comparison.
  std::string copy(datagram.substr(0, length));
  std::fill_n(copy.begin() + static_cast<long>(*value_at), MD5_SIZE, '\0');
  // Given for a reply, whose header carries the Response Authenticator while its
  // Message-Authenticator was computed over the request's. Without it the header is taken as
  // received, as a request needs.
  if (request_authenticator) {
    std::copy(request_authenticator->begin(), request_authenticator->end(), copy.begin() + 4);
  }
  auto expected = hmac_md5(secret, copy);
  return same(expected.data(), datagram.data() + *value_at, MD5_SIZE)
             ? MessageAuthenticatorCheck::valid
             : MessageAuthenticatorCheck::invalid;
}

// Values are joined in their stored order, for example ['a', 'b'] for two strings; a name the
// packet does not have gives [].
std::string format_values(const Packet& packet, std::string_view name) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : packet.values(name)) {
    if (!first)
      out += ", ";
    first = false;
    out += value.printed();
  }
  return out + "]";
}

Authenticator random_authenticator() {
  Authenticator authenticator{};
  // Any result but 1 means the octets are not random; throwing keeps such an authenticator from
  // being used.
  if (RAND_bytes(authenticator.data(), static_cast<int>(authenticator.size())) != 1) {
    throw PacketError("the random generator failed");
  }
  return authenticator;
}

}  // namespace zolmar::platform::radius
