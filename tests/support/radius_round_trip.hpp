#pragma once

// What any datagram, however malformed, must do to the RADIUS codec, shared
// by the decoder's robustness test and its fuzz target: the authenticator
// checks take it; the decoder takes it or refuses it with PacketError; a
// packet that decodes can be formatted, have its hidden passwords recovered
// (or refused with PacketError), and encode again to a datagram that decodes
// to the same attributes. Header-only, no test framework: the fuzz target
// compiles it too.

#include <optional>
#include <string>
#include <string_view>

#include "platform/radius/packet_codec.hpp"

namespace zolmar::testing {

// Runs `wire` through the codec; what broke the round trip, or "" when
// nothing did. Any other failure throws out of it.
inline std::string radius_round_trip_fault(std::string_view wire, const std::string& secret,
                                           const platform::radius::Dictionary& dictionary) {
  using namespace platform::radius;
  (void)check_message_authenticator(wire, secret);
  (void)verify_response_authenticator(wire, Authenticator{}, secret);
  std::optional<Packet> packet;
  try {
    packet.emplace(decode(wire, secret, dictionary));
  } catch (const PacketError&) {
    return "";
  }
  for (const auto& name : packet->names())
    (void)format_values(*packet, name);
  for (const auto& hidden : packet->values("User-Password")) {
    try {
      (void)recover_password(*packet, hidden.octets());
    } catch (const PacketError&) {
    }
  }
  std::string again;
  try {
    again = encode_request(*packet, false);
  } catch (const PacketError&) {
    return "";  // regrouped values may no longer fit in 4096 octets
  }
  std::optional<Packet> back;
  try {
    back.emplace(decode(again, secret, dictionary));
  } catch (const PacketError& error) {
    return std::string("the encoded packet does not decode: ") + error.what();
  }
  if (back->names() != packet->names()) {
    std::string fault = "names changed by encode and decode:";
    for (const auto& name : back->names())
      fault += " " + name;
    return fault;
  }
  for (const auto& name : packet->names()) {
    if (name == "Message-Authenticator")
      continue;  // computed anew by the encoder
    if (back->values(name) != packet->values(name))
      return "values of " + name + " changed by encode and decode";
  }
  return "";
}

}  // namespace zolmar::testing
