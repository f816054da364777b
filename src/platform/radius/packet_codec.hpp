#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar::platform::radius {

// Reads a datagram with the shared secret. Octets beyond the declared length
// are ignored. Fails with PacketError when the datagram is shorter than 20
// octets or than its declared length, declares a length outside 20..4096, or
// has an attribute whose length field is below 2, that runs past the packet,
// a value of the wrong size for its type, or a Vendor-Specific attribute that
// is too short or whose sub-attributes run outside it. The code is not
// checked here.
Packet decode(std::string_view datagram, std::string secret, const Dictionary& dictionary);
Packet decode(std::span<const std::uint8_t> datagram, std::string secret,
              const Dictionary& dictionary);

// An empty reply to the request: same identifier, Request Authenticator,
// secret and dictionary.
Packet create_reply(const Packet& request, std::uint8_t code = ACCESS_ACCEPT);

// The reply datagram. Its authenticator field holds the packet's
// authenticator (the Request Authenticator of the request it answers) while
// the Message-Authenticator is computed, then the Response Authenticator
// MD5(Code|Identifier|Length|RequestAuthenticator|Attributes|Secret).
// With `add_message_authenticator` a Message-Authenticator goes first;
// one the packet already holds is always computed anew.
std::string encode_reply(const Packet& reply, bool add_message_authenticator = true);

// The request datagram, with the packet's authenticator as its Request
// Authenticator and a Message-Authenticator computed as for encode_reply.
std::string encode_request(const Packet& request, bool add_message_authenticator = true);

// Undoes the hiding of RFC 2865 section 5.2 with the packet's secret and
// authenticator; trailing NULs are dropped. Fails with PacketError unless the
// hidden value is 16..128 octets in multiples of 16 and the result is UTF-8.
std::string recover_password(const Packet& packet, std::string_view hidden);
// Hides the text's octets (at most 128) with the packet's secret and
// authenticator; the result is what User-Password carries.
std::string hide_password(const Packet& packet, std::string_view text);

// Whether the reply datagram's Response Authenticator is right for the
// request's Request Authenticator and the secret. Constant-time compare.
bool verify_response_authenticator(std::string_view reply_datagram,
                                   const Authenticator& request_authenticator,
                                   std::string_view secret);

enum class MessageAuthenticatorCheck { absent, valid, invalid };

// Checks the Message-Authenticator (RFC 3579 section 3.2) of a received
// datagram: HMAC-MD5 keyed with the secret over the packet with the
// attribute's value zeroed. For a reply, pass the Request Authenticator of
// the request it answers; a request is checked with its own. More than one
// Message-Authenticator, one of the wrong length, or a malformed datagram
// give Invalid. Constant-time compare.
MessageAuthenticatorCheck check_message_authenticator(
    std::string_view datagram, std::string_view secret,
    const std::optional<Authenticator>& request_authenticator = std::nullopt);

// The value list of a name as a packet dump shows it: "['alice']",
// "[b'\x01\x02']", "[5, 7]"; "[]" when the packet has none.
std::string format_values(const Packet& packet, std::string_view name);

// A fresh random authenticator from OpenSSL's generator.
Authenticator random_authenticator();

}  // namespace zolmar::platform::radius
