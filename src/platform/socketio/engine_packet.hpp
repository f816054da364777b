#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zolmar::platform::socketio {

// Engine.IO (protocol 4) packet types; the wire form is the ASCII digit.
enum class EnginePacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

// One Engine.IO packet: the type digit followed by its text payload.
struct EnginePacket {
  EnginePacketType type;
  std::string data;

  bool operator==(const EnginePacket&) const = default;
};

// Separator between packets of one long-polling body.
inline constexpr char RECORD_SEPARATOR = '\x1e';

std::string encode_engine_packet(const EnginePacket& packet);

// Throws PacketError for an empty text or an unknown type digit (binary "b..."
// packets included: this client carries text only).
EnginePacket decode_engine_packet(std::string_view text);

// A long-polling body: the packets joined by RECORD_SEPARATOR.
std::string encode_payload(const std::vector<EnginePacket>& packets);

// Splits a long-polling body into its packets; any malformed packet fails the
// whole body with PacketError.
std::vector<EnginePacket> decode_payload(std::string_view body);

// The longest ping interval and ping time-out taken from a server: a broken or
// hostile one must not park the heartbeat's dead-link check for days.
inline constexpr std::chrono::milliseconds MAX_PING_TIME = std::chrono::minutes(5);

// What the server announces in the open packet.
struct OpenHandshake {
  std::string sid;
  std::vector<std::string> upgrades;
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1000000;
};

// Parses the JSON payload of an open packet. Unknown keys are ignored; a
// missing or empty sid, or a negative or non-numeric time, is a PacketError.
// pingInterval and pingTimeout above MAX_PING_TIME are taken as MAX_PING_TIME.
OpenHandshake parse_open_handshake(std::string_view json_text);

}  // namespace zolmar::platform::socketio
