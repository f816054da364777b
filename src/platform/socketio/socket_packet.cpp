/*
 * Translates between Socket.IO packet text and SocketPacket, and between an event packet and its
 * name and arguments. Decoding eats one view from the front in wire order, so each step relies on
 * the earlier ones having removed exactly their own characters. The payload's shape is checked
 * against the packet type last, and take_event repeats that check before it splits the array.
 * Malformed text ends in a PacketError, and no state is kept between calls.
 */
#include "platform/socketio/socket_packet.hpp"

#include "platform/socketio/socketio_error.hpp"
#include "platform/text/outside_json.hpp"

namespace zolmar::platform::socketio {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a run of decimal digits; none gives nullopt. More than 18 digits cannot
// be a real ack id or attachment count and is refused before it overflows.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && is_digit(text[length]))
    ++length;
  if (length == 0)
    return std::nullopt;
  // The largest value let through is 999999999999999999, below the 64-bit limit of about 1.8e19.
  // Leading zeros count as digits too.
  if (length > 18)
    throw PacketError("Socket.IO packet: number too long");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i)
    value = value * 10 + (text[i] - '0');
  // Only the digits go: "12-[]" yields 12 and leaves "-[]" for the caller.
  text.remove_prefix(length);
  return value;
}

bool is_event_payload(const nlohmann::json& data) {
  return data.is_array() && !data.empty() && data.front().is_string();
}

}  // namespace

// Writes the fields in the order the decoder reads them. An ack with id 7 and data [1] becomes
// "37[1]", and in namespace "/chat" it becomes "3/chat,7[1]".
std::string encode_socket_packet(const SocketPacket& packet) {
  std::string text = std::to_string(static_cast<int>(packet.type));
  if (packet.type == SocketPacketType::binary_event ||
      packet.type == SocketPacketType::binary_ack) {
    // Written even when the count is 0, because the decoder insists on a number and a dash for
    // binary types.
    text += std::to_string(packet.attachments) + "-";
  }
  if (packet.nsp != "/")
    text += packet.nsp + ",";
  if (packet.ack_id)
    text += std::to_string(*packet.ack_id);
  if (!packet.data.is_null()) {
    try {
      text += packet.data.dump();
    } catch (const nlohmann::json::exception& error) {
      throw PacketError(std::string("Socket.IO packet: data cannot be encoded: ") + error.what());
    }
  }
  return text;
}

SocketPacket decode_socket_packet(std::string_view text) {
  if (text.empty())
    throw PacketError("empty Socket.IO packet");
  SocketPacket packet;
  const char type = text.front();
  // The range is checked before the cast, so the enum holds one of its named values.
  if (type < '0' || type > '6') {
    throw PacketError(std::string("unknown Socket.IO packet type '") + type + "'");
  }
  packet.type = static_cast<SocketPacketType>(type - '0');
  text.remove_prefix(1);

  if (packet.type == SocketPacketType::binary_event ||
      packet.type == SocketPacketType::binary_ack) {
    const auto attachments = take_number(text);
    if (!attachments || text.empty() || text.front() != '-') {
      throw PacketError("Socket.IO packet: bad attachment count");
    }
    packet.attachments = static_cast<std::size_t>(*attachments);
    text.remove_prefix(1);
  }

  // A namespace is recognised by its leading slash; without one, nsp keeps its default "/".
  if (!text.empty() && text.front() == '/') {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos)
      throw PacketError("Socket.IO packet: unterminated namespace");
    packet.nsp = std::string(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }

  // With "212[\"a\"]" the type is 2, the id is 12 and the array remains as payload.
  packet.ack_id = take_number(text);

  if (!text.empty()) {
    auto payload = text::parse_outside_json<nlohmann::json>(text);
    if (payload.too_deep)
      throw PacketError("Socket.IO packet: " + payload.error);
    if (!payload)
      throw PacketError("Socket.IO packet: invalid JSON payload");
    packet.data = std::move(payload.value);
  }

  switch (packet.type) {
    case SocketPacketType::event:
    case SocketPacketType::binary_event:
      // Data is still null when the text had no payload, so a bare "2" is refused here as well.
      if (!is_event_payload(packet.data)) {
        throw PacketError("Socket.IO packet: event payload is not [name, args...]");
      }
      break;
    case SocketPacketType::ack:
    case SocketPacketType::binary_ack:
      if (!packet.ack_id || !packet.data.is_array()) {
        throw PacketError("Socket.IO packet: ack without id or argument array");
      }
      break;
    default:
      break;
  }
  return packet;
}

ReceivedEvent take_event(SocketPacket& packet) {
  if (packet.type != SocketPacketType::event || !is_event_payload(packet.data))
    throw PacketError("Socket.IO packet: not an event");
  ReceivedEvent event;
  event.name = packet.data.front().get<std::string>();
  auto& elements = packet.data.get_ref<nlohmann::json::array_t&>();
  event.args = nlohmann::json::array();
  auto& args = event.args.get_ref<nlohmann::json::array_t&>();
  // Subtracting 1 cannot wrap: is_event_payload has already shown that the array holds at least
  // the name.
  args.reserve(elements.size() - 1);
  for (auto element = elements.begin() + 1; element != elements.end(); ++element)
    args.push_back(std::move(*element));
  packet.data = nullptr;
  return event;
}

// Puts the name ahead of the arguments: "a" with [1,2] gives ["a",1,2], and null args give ["a"].
SocketPacket make_event(std::string_view name, const nlohmann::json& args) {
  SocketPacket packet;
  packet.type = SocketPacketType::event;
  packet.data = nlohmann::json::array({std::string(name)});
  if (args.is_array()) {
    for (const auto& arg : args)
      packet.data.push_back(arg);
  } else if (!args.is_null()) {
    throw PacketError("Socket.IO event arguments must be a JSON array");
  }
  return packet;
}

}  // namespace zolmar::platform::socketio
