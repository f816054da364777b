// Text from the Socket.IO server at the Engine.IO layer: one packet, a
// long-polling body of packets, or the JSON of an open packet.
//
// Property: decode_engine_packet, decode_payload and parse_open_handshake
// either succeed or throw PacketError. A packet or a body that decodes
// encodes back to the same text. A handshake that parses has a session id.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/socketio/engine_packet.hpp"
#include "platform/socketio/socketio_error.hpp"

using namespace zolmar::platform::socketio;
using zolmar::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zolmar::fuzzing::input_text(data, size);
  try {
    EnginePacket packet = decode_engine_packet(text);
    if (encode_engine_packet(packet) != text)
      fail("packet does not encode back to its text");
  } catch (const PacketError&) {
  }

  try {
    std::vector<EnginePacket> packets = decode_payload(text);
    if (packets.empty())
      fail("a body that decodes holds no packet");
    if (encode_payload(packets) != text)
      fail("body does not encode back to its text");
  } catch (const PacketError&) {
  }

  try {
    OpenHandshake handshake = parse_open_handshake(text);
    if (handshake.sid.empty())
      fail("handshake without a session id");
  } catch (const PacketError&) {
  }
  return 0;
}
