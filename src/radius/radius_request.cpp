/*
 * Gives typed access to the attributes of one received packet and builds the sender's name for log
 * lines. The readers go through get_first_or_none, so a repeated attribute counts by its first
 * value.
 */
#include "radius/radius_request.hpp"

#include "platform/net/authority.hpp"
#include "platform/radius/packet_codec.hpp"

namespace zolmar {

using platform::radius::AttributeValue;

std::string PacketSource::label() const {
  if (client_name.empty() || client_name == host)
    return host;
  return client_name + " (" + host + ")";
}

std::string PacketSource::label_with_port() const {
  const std::string address = platform::net::authority_text(host, port);
  if (client_name.empty() || client_name == host)
    return address;
  return client_name + " (" + address + ")";
}

RadiusRequest::RadiusRequest(platform::radius::Packet packet, PacketSource source,
                             std::string client_ip_attr)
    : packet_(std::move(packet)),
      source_(std::move(source)),
      client_ip_attr_(std::move(client_ip_attr)) {}

std::optional<AttributeValue> RadiusRequest::get_first_or_none(std::string_view name) const {
  auto all = packet_.values(name);
  if (all.empty())
    return std::nullopt;
  // The vector is a local copy, so moving its first value out leaves the packet unchanged.
  return std::move(all.front());
}

std::optional<std::string> RadiusRequest::username() const {
  auto value = get_first_or_none("User-Name");
  if (!value)
    return std::nullopt;
  return value->text();
}

std::string RadiusRequest::password() const {
  auto value = get_first_or_none("User-Password");
  // An empty value returns before recover_password, which would have no hidden octets to work on.
  if (!value || value->octets().empty())
    return "";
  return platform::radius::recover_password(packet_, value->octets());
}

std::optional<std::string> RadiusRequest::state() const {
  auto value = get_first_or_none("State");
  if (!value)
    return std::nullopt;
  return value->octets();
}

std::string RadiusRequest::client_ip() const {
  // Falls back only when the attribute is absent; a present but empty one yields "".
  return end_user_address().value_or(source_.host);
}

std::optional<std::string> RadiusRequest::end_user_address() const {
  if (client_ip_attr_.empty())
    return std::nullopt;
  auto value = get_first_or_none(client_ip_attr_);
  if (!value)
    return std::nullopt;
  return value->text();
}

}  // namespace zolmar
