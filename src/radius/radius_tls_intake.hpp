#pragma once

#include <memory>
#include <string>

#include "logging/logger.hpp"
#include "platform/net/tls_server.hpp"
#include "radius/radius_server.hpp"

namespace zolmar {

// Feeds the packets of a server's TLS connections into its RADIUS listener,
// as the UDP port feeds datagrams, and logs what happens to the connections.
// Connections from hosts the client table does not serve are closed before
// their handshake. A packet the listener cannot use ends its connection: the
// bytes after it cannot be trusted to start a packet. The lines that peers
// cause are rate-limited per address.
class RadiusTlsIntake : public platform::net::TlsServerListener {
 public:
  RadiusTlsIntake(const std::string& server_name, std::shared_ptr<RADIUSAccess> access,
                  ClientTable clients);

  bool admit(const std::string& host) override;
  void connection_refused(const std::string& host, std::string_view reason) override;
  void handshake_failed(const std::string& host, std::string_view reason) override;
  bool frame_received(std::span<const std::uint8_t> frame,
                      const platform::net::TlsPeer& peer) override;
  void connection_closed(const platform::net::TlsPeer& peer, std::string_view reason) override;

 private:
  std::shared_ptr<RADIUSAccess> access_;
  const ClientTable clients_;
  Logger log_;
};

}  // namespace zolmar
