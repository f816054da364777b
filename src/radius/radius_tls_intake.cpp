/*
 * Turns the events of TLS connections into calls on the RADIUS listener and into log lines.
 * Control passes back through two bool results: admit() decides by the client table whether a host
 * may go on, and frame_received() whether its connection may, after handing the frame to the
 * listener. The other callbacks only log.
 */
#include "radius/radius_tls_intake.hpp"

namespace zolmar {

namespace {

std::string who(const platform::net::TlsPeer& peer) {
  return peer.host + ":" + std::to_string(peer.port) + " (certificate \"" + peer.certificate_name +
         "\")";
}

}  // namespace

RadiusTlsIntake::RadiusTlsIntake(const std::string& server_name,
                                 std::shared_ptr<RADIUSAccess> access, ClientTable clients)
    : access_(std::move(access)),
      clients_(std::move(clients)),
      log_("zolmar.src.radius_server", server_name) {}

bool RadiusTlsIntake::admit(const std::string& host) {
  if (clients_.find(host))
    return true;
  log_.limited(LogLevel::info, host, "droppingPacketHostNotOnWhitelist", {{"host", host}});
  return false;
}

void RadiusTlsIntake::connection_refused(const std::string& host, std::string_view reason) {
  log_.limited_flat(LogLevel::warning, host, "tlsConnectionRefused",
                    "Refusing a TLS connection from " + host + ": " + std::string(reason) + ".");
}

void RadiusTlsIntake::handshake_failed(const std::string& host, std::string_view reason) {
  log_.limited_flat(LogLevel::warning, host, "tlsHandshakeFailed",
                    "TLS handshake with " + host + " failed: " + std::string(reason));
}

bool RadiusTlsIntake::frame_received(std::span<const std::uint8_t> frame,
                                     const platform::net::TlsPeer& peer) {
  // An unserved host counts like an unusable packet here: anything but handled gives false.
  return access_->take_packet(frame, peer.host, peer.port) == RADIUS::Intake::handled;
}

void RadiusTlsIntake::connection_closed(const platform::net::TlsPeer& peer,
                                        std::string_view reason) {
  // An empty reason stands for an ordinary close, which is worth no more than a debug line.
  if (reason.empty()) {
    log_.debug_flat("TLS connection from " + who(peer) + " closed.");
    return;
  }
  // The limit's key is the host alone, while the text also names the port: a peer that reconnects
  // from another port stays under the same limit.
  log_.limited_flat(
      LogLevel::warning, peer.host, "tlsConnectionClosed",
      "Closing the TLS connection from " + who(peer) + ": " + std::string(reason) + ".");
}

}  // namespace zolmar
