/*
 * Turns Engine.IO packets into text and back, singly or joined into a long-polling body, and reads
 * the settings in the JSON of an open packet. The payload functions build on the single-packet
 * ones, so both forms share one check of the type digit. Input that fails a check here ends in a
 * PacketError, and no state is kept between calls.
 */
#include "platform/socketio/engine_packet.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/socketio/socketio_error.hpp"
#include "platform/text/outside_json.hpp"

namespace zolmar::platform::socketio {

std::string encode_engine_packet(const EnginePacket& packet) {
  std::string text;
  text.reserve(packet.data.size() + 1);
  text.push_back(static_cast<char>(packet.type));
  text += packet.data;
  return text;
}

EnginePacket decode_engine_packet(std::string_view text) {
  if (text.empty())
    throw PacketError("empty Engine.IO packet");
  const char type = text.front();
  // The enumerators are the ASCII digits themselves, so this range check is what makes the cast
  // below yield a named type.
  if (type < '0' || type > '6') {
    throw PacketError(std::string("unknown Engine.IO packet type '") + type + "'");
  }
  return EnginePacket{static_cast<EnginePacketType>(type), std::string(text.substr(1))};
}

std::string encode_payload(const std::vector<EnginePacket>& packets) {
  std::string body;
  for (const auto& packet : packets) {
    // An encoded packet has at least its type digit, so the body is empty just before the first
    // packet and no separator leads or trails.
    if (!body.empty())
      body.push_back(RECORD_SEPARATOR);
    body += encode_engine_packet(packet);
  }
  return body;
}

std::vector<EnginePacket> decode_payload(std::string_view body) {
  std::vector<EnginePacket> packets;
  for (;;) {
    // Without a further separator `end` is npos and substr takes the whole rest. A body of "2",
    // separator, "4hi" gives a ping and then a message "hi". An empty body or a trailing separator
    // leaves an empty piece, which decode_engine_packet rejects.
    const auto end = body.find(RECORD_SEPARATOR);
    packets.push_back(decode_engine_packet(body.substr(0, end)));
    if (end == std::string_view::npos)
      break;
    body.remove_prefix(end + 1);
  }
  return packets;
}

namespace {

// A missing key gives the fallback, while a present one must be an unsigned integer. With the cap
// of five minutes, 600000 becomes 300000 and 0 stays 0.
std::chrono::milliseconds read_ping_time(const nlohmann::json& open, const char* key,
                                         std::chrono::milliseconds fallback) {
  const auto it = open.find(key);
  if (it == open.end())
    return fallback;
  if (!it->is_number_unsigned()) {
    throw PacketError(std::string("open packet: '") + key + "' is not a non-negative integer");
  }
  // Bounded before the conversion, which a value beyond 2^63 would turn negative.
  return std::chrono::milliseconds(std::min<std::uint64_t>(
      it->get<std::uint64_t>(), static_cast<std::uint64_t>(MAX_PING_TIME.count())));
}

}  // namespace

OpenHandshake parse_open_handshake(std::string_view json_text) {
  auto parsed = text::parse_outside_json<nlohmann::json>(json_text);
  if (parsed.too_deep)
    throw PacketError("open packet: " + parsed.error);
  const nlohmann::json& open = parsed.value;
  if (!open.is_object())
    throw PacketError("open packet: payload is not a JSON object");

  OpenHandshake handshake;
  const auto sid = open.find("sid");
  if (sid == open.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
    throw PacketError("open packet: no session id");
  }
  handshake.sid = sid->get<std::string>();
  if (const auto upgrades = open.find("upgrades"); upgrades != open.end()) {
    if (!upgrades->is_array())
      throw PacketError("open packet: 'upgrades' is not an array");
    for (const auto& upgrade : *upgrades) {
      if (upgrade.is_string())
        handshake.upgrades.push_back(upgrade.get<std::string>());
    }
  }
  // The member defaults serve as fallbacks: absent keys leave 25000 and 20000 ms.
  handshake.ping_interval = read_ping_time(open, "pingInterval", handshake.ping_interval);
  handshake.ping_timeout = read_ping_time(open, "pingTimeout", handshake.ping_timeout);
  if (const auto max = open.find("maxPayload"); max != open.end()) {
    if (!max->is_number_unsigned()) {
      throw PacketError("open packet: 'maxPayload' is not a non-negative integer");
    }
    handshake.max_payload = max->get<std::size_t>();
  }
  return handshake;
}

}  // namespace zolmar::platform::socketio
