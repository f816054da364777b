#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/server_config.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"
#include "platform/udp_port.hpp"
#include "radius/auth_handler.hpp"
#include "radius/client_table.hpp"
#include "radius/duplicate_cache.hpp"
#include "radius/duplicate_claims.hpp"
#include "radius/radius_request.hpp"
#include "radius/radius_transporter.hpp"
#include "radius/reply_transport.hpp"

namespace zolmar {

// What a listener checks on the Message-Authenticator of incoming
// Access-Requests. A Message-Authenticator that is present is always
// verified; these settings decide what happens when one is missing.
struct MessageAuthenticatorPolicy {
  // Drop every Access-Request without one.
  bool require_message_authenticator = false;
  // Drop Access-Requests that carry Proxy-State but no Message-Authenticator.
  bool limit_proxy_state = false;

  // The server's settings (REQUIRE_MESSAGE_AUTHENTICATOR is on by default in
  // mode nocred, where nothing else shows that a request knows the secret).
  static MessageAuthenticatorPolicy of(const ServerConfig& server);
};

// What a listener's replies carry besides what the handlers decide.
struct ReplySettings {
  // Class attribute of Access-Accept replies when not empty.
  std::string radius_class_attr;
  // Access-Reject replies say why in a Reply-Message (REPLY_MESSAGES).
  bool reply_messages = true;
  // Every answer's login record; the server's number and the records are
  // set where the servers are counted.
  AnswerRecording recording = {};

  static ReplySettings of(const ServerConfig& server);
};

// The RADIUS listener of one server: numbers every datagram, drops those of
// senders its client table does not serve before anything else is done with
// them, decodes the rest with the sender's secret, drops what it can't use,
// and hands usable requests to the reply path; their packets keep that
// secret, so the replies are signed with it too. The lines that dropped
// datagrams cause are rate-limited per sender. Runs on the loop thread.
class RADIUS : public platform::DatagramListener {
 public:
  RADIUS(const std::string& server_name, ClientTable clients,
         std::shared_ptr<const platform::radius::Dictionary> dictionary, std::string client_ip_attr,
         ReplySettings replies, boost::asio::any_io_executor loop,
         MessageAuthenticatorPolicy ma_policy = {},
         std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());

  void datagram_received(std::span<const std::uint8_t> data, const std::string& host,
                         std::uint16_t port) override;

  // What became of one packet.
  enum class Intake { handled, host_not_whitelisted, invalid };
  // The path of every packet, whatever carried it (a datagram, a frame of a
  // stream): whitelist, decoding, the handler.
  Intake take_packet(std::span<const std::uint8_t> data, const std::string& host,
                     std::uint16_t port);

  std::uint64_t request_counter() const { return request_counter_; }

 protected:
  // Decodes a datagram of `client`; throws PacketError for anything unusable.
  virtual platform::radius::Packet decode_packet(std::span<const std::uint8_t> data,
                                                 const KnownClient& client) const;
  // Handles one usable request.
  virtual void handle_request(RadiusRequest request) = 0;

  const ClientTable clients_;
  const std::string client_ip_attr_;
  const ReplySettings replies_;
  const std::shared_ptr<const platform::radius::Dictionary> dictionary_;
  const MessageAuthenticatorPolicy ma_policy_;
  boost::asio::any_io_executor loop_;
  std::shared_ptr<ServerMetrics> metrics_;
  Logger log_;
  std::uint64_t request_counter_ = 0;
};

// The Access-Request listener: makes each request's transporter, rejects
// what lacks a user name or a readable password, and runs the handler.
//
// A Status-Server (it always carries a valid Message-Authenticator, or it
// was dropped as invalid) asks only whether the listener is alive: it gets an
// Access-Accept at once, whatever the handler, its sources and the service
// are doing, and each one is answered anew, past the duplicate cache.
//
// With a duplicate cache, a retransmission of a request still being handled
// is dropped, and one of an answered request gets the same reply datagram
// again; neither reaches the handler. Without one, every request does. The
// listener's own rejects stay out of the cache: repeating them costs less
// than keeping them for anyone who sends such requests.
//
// With shared claims as well (several proxies, one store), a request new to
// this listener is claimed in the store before the handler runs: a lost
// claim drops it, and a store that cannot answer rejects it. Only a request
// that passed every check of its own (whitelist, decoding and the
// Message-Authenticator policy, a user name and a readable password, the
// handler's admits, the local cache) is claimed: a flood of requests that
// are refused anyway writes nothing to the store.
class RADIUSAccess : public RADIUS {
 public:
  RADIUSAccess(const std::string& server_name, ClientTable clients,
               std::shared_ptr<const platform::radius::Dictionary> dictionary,
               std::shared_ptr<AuthHandler> auth_handler, std::string client_ip_attr,
               ReplySettings replies, boost::asio::any_io_executor loop,
               MessageAuthenticatorPolicy ma_policy = {},
               std::shared_ptr<DuplicateCache> duplicate_cache = nullptr,
               std::shared_ptr<DuplicateClaims> duplicate_claims = nullptr,
               std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached());

  void port_opened(const std::shared_ptr<platform::UdpPort>& port) override;
  void port_closed() override;

  // Serving starts: replies go through `replies` from now on, and the
  // handler hears that the port is open. port_opened does this with the
  // port's own transport.
  void open(std::shared_ptr<ReplyTransport> replies);

  const std::shared_ptr<AuthHandler>& auth_handler() const { return auth_handler_; }
  const std::shared_ptr<DuplicateCache>& duplicate_cache() const { return duplicate_cache_; }

 protected:
  void handle_request(RadiusRequest request) override;

 private:
  // The transport for a request's replies, or nothing when the request is a
  // retransmission that has been dealt with here.
  std::shared_ptr<ReplyTransport> transport_for(const RadiusRequest& request);
  void answer_status_server(const RadiusRequest& request);

  std::shared_ptr<AuthHandler> auth_handler_;
  std::shared_ptr<DuplicateCache> duplicate_cache_;
  std::shared_ptr<DuplicateClaims> duplicate_claims_;
  std::shared_ptr<ReplyTransport> transport_;
};

}  // namespace zolmar
