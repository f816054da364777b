#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolmar::platform::socketio {

// Socket.IO (protocol 5) packet types; the wire form is the decimal digit.
enum class SocketPacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

// One Socket.IO packet, carried inside an Engine.IO message packet:
// <type>[<attachments>-][<nsp>,][<ack id>][<JSON>]
struct SocketPacket {
  SocketPacketType type = SocketPacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> ack_id;
  std::size_t attachments = 0;  // binary packets only
  nlohmann::json data;          // null when the packet has no payload

  bool operator==(const SocketPacket&) const = default;
};

// Throws PacketError when the data cannot be written as JSON (invalid UTF-8 in
// a string). Control characters are escaped, so the text never contains the
// long-polling record separator.
std::string encode_socket_packet(const SocketPacket& packet);

// Throws PacketError for anything malformed: unknown type, bad attachment
// count or ack id, unterminated namespace, invalid JSON or JSON nested deeper
// than text::MAX_OUTSIDE_JSON_DEPTH, or an event whose payload is not an
// array starting with the event name.
SocketPacket decode_socket_packet(std::string_view text);

// What an EVENT packet asks for: the event's name and its arguments (an
// array, each element one argument).
struct ReceivedEvent {
  std::string name;
  nlohmann::json args;
};

// Takes name and arguments out of a decoded EVENT packet, moving them rather
// than copying; the packet's data is left empty.
ReceivedEvent take_event(SocketPacket& packet);

// The EVENT packet for emitting `name` with `args` (a JSON array, each element
// one argument) on the default namespace.
SocketPacket make_event(std::string_view name, const nlohmann::json& args);

}  // namespace zolmar::platform::socketio
