#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/radius/packet.hpp"

namespace zolmar {

// Where a datagram came from.
struct PacketSource {
  PacketSource() = default;
  PacketSource(std::string host, std::uint16_t port, std::string client_name = {})
      : host(std::move(host)), port(port), client_name(std::move(client_name)) {}

  std::string host;
  std::uint16_t port = 0;
  // The name of the RADIUS client it came from (CLIENTS), or empty.
  std::string client_name;

  // How lines name the sender: "vpn-gw-2 (192.0.2.7)", or the address alone
  // when it has no name of its own.
  std::string label() const;
  // The same with the port: "vpn-gw-2 (192.0.2.7:1645)", "[2001:db8::7]:1645".
  std::string label_with_port() const;
};

// Read-only view of one received Access-Request: it stays as the RADIUS
// client sent it, so every thread may read it, and whoever sends on a
// changed packet (a forwarding source) changes a copy.
class RadiusRequest {
 public:
  RadiusRequest(platform::radius::Packet packet, PacketSource source, std::string client_ip_attr);

  const platform::radius::Packet& packet() const { return packet_; }
  const PacketSource& source() const { return source_; }
  const std::string& client_ip_attr() const { return client_ip_attr_; }

  // The attribute map of the packet.
  std::vector<platform::radius::AttributeValue> values(std::string_view name) const {
    return packet_.values(name);
  }
  bool contains(std::string_view name) const { return packet_.contains(name); }
  std::vector<std::string> names() const { return packet_.names(); }

  // The first value of the attribute, or nothing.
  std::optional<platform::radius::AttributeValue> get_first_or_none(std::string_view name) const;

  // The first User-Name, or nothing.
  std::optional<std::string> username() const;
  // The clear text of the first User-Password; "" when it is absent or
  // empty. Undone anew at every read; throws PacketError when the hidden
  // value is malformed or does not reveal UTF-8 text.
  std::string password() const;
  // The octets of the first State, or nothing.
  std::optional<std::string> state() const;
  // The first value of the client-IP attribute when present (even empty),
  // else the source address.
  std::string client_ip() const;
  // The end user's address as the RADIUS client states it: the first value
  // of the client-IP attribute, or nothing when it is absent or none is
  // configured.
  std::optional<std::string> end_user_address() const;

 private:
  platform::radius::Packet packet_;
  PacketSource source_;
  std::string client_ip_attr_;
};

}  // namespace zolmar
