// Text of a Socket.IO packet, as an Engine.IO message packet carries it.
//
// Property: decode_socket_packet either gives a packet or throws PacketError.
// An event's payload is an array starting with the event name and an ack
// carries an id and an array. A packet whose payload is absent, an object or
// an array encodes to a text that decodes to the same packet (a bare number
// after an ack id cannot be told apart from the id, so that form is not
// required to survive a round trip).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/socketio/socket_packet.hpp"
#include "platform/socketio/socketio_error.hpp"

using namespace zolmar::platform::socketio;
using zolmar::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zolmar::fuzzing::input_text(data, size);
  std::optional<SocketPacket> packet;
  try {
    packet.emplace(decode_socket_packet(text));
  } catch (const PacketError&) {
    return 0;
  }
  switch (packet->type) {
    case SocketPacketType::event:
    case SocketPacketType::binary_event:
      if (!packet->data.is_array() || packet->data.empty() || !packet->data.front().is_string())
        fail("event without [name, ...] payload");
      break;
    case SocketPacketType::ack:
    case SocketPacketType::binary_ack:
      if (!packet->ack_id || !packet->data.is_array())
        fail("ack without id or array");
      break;
    default:
      break;
  }
  if (packet->nsp.empty() || packet->nsp.front() != '/')
    fail("namespace does not start with '/'");

  if (!packet->data.is_null() && !packet->data.is_object() && !packet->data.is_array())
    return 0;
  std::string written = encode_socket_packet(*packet);
  SocketPacket again = [&] {
    try {
      return decode_socket_packet(written);
    } catch (const PacketError& error) {
      std::fprintf(stderr, "%s\n", error.what());
      fail("encoded packet does not decode");
    }
  }();
  if (!(again == *packet))
    fail("packet changed by encode and decode");
  return 0;
}
