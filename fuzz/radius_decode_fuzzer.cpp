// Any datagram either decodes or is refused with PacketError; a packet that
// decodes encodes again and decodes to the same attributes.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/radius/packet_codec.hpp"

using namespace zolmar::platform::radius;
using zolmar::fuzzing::fail;

namespace {

const Dictionary& dictionary() {
  static const Dictionary loaded =
      Dictionary::load(std::string(ZOLMAR_SOURCE_DIR) + "/resources/dictionary");
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire = zolmar::fuzzing::input_text(data, size);
  (void)check_message_authenticator(wire, "secret");
  (void)verify_response_authenticator(wire, Authenticator{}, "secret");
  std::optional<Packet> packet;
  try {
    packet.emplace(decode(wire, "secret", dictionary()));
  } catch (const PacketError&) {
    return 0;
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
    return 0;  // regrouped values may no longer fit in 4096 octets
  }
  Packet back = decode(again, "secret", dictionary());
  if (back.names() != packet->names())
    fail("names changed by encode and decode");
  for (const auto& name : packet->names()) {
    if (name == "Message-Authenticator")
      continue;  // computed anew
    if (back.values(name) != packet->values(name))
      fail("values changed by encode and decode");
  }
  return 0;
}
