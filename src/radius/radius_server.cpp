/*
 * Takes the datagrams of a RADIUS port, drops those it cannot accept and passes the rest to the
 * mode's handler. take_packet looks up the sender, decodes with that sender's secret and calls
 * handle_request, which answers Status-Server itself and checks an Access-Request before starting
 * a coroutine for it. Retransmissions are caught first in the local cache, then by the claim
 * shared between proxies. Replies go out through transport_, which exists only between open and
 * port_closed.
 */
#include "radius/radius_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string_view>

#include "common/state_store_error.hpp"
#include "platform/named_error.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/log_packet.hpp"
#include "radius/radius_transporter.hpp"

namespace zolmar {

namespace radius = platform::radius;

RADIUS::RADIUS(const std::string& server_name, ClientTable clients,
               std::shared_ptr<const radius::Dictionary> dictionary, std::string client_ip_attr,
               ReplySettings replies, boost::asio::any_io_executor loop,
               MessageAuthenticatorPolicy ma_policy, std::shared_ptr<ServerMetrics> metrics)
    : clients_(std::move(clients)),
      client_ip_attr_(std::move(client_ip_attr)),
      replies_(std::move(replies)),
      dictionary_(std::move(dictionary)),
      ma_policy_(ma_policy),
      loop_(std::move(loop)),
      metrics_(std::move(metrics)),
      log_("zolmar.src.radius_server", server_name) {}

ReplySettings ReplySettings::of(const ServerConfig& server) {
  ReplySettings settings{.radius_class_attr = server.radius_class_attr,
                         .reply_messages = server.reply_messages};
  settings.recording.mode = server.mode;
  return settings;
}

MessageAuthenticatorPolicy MessageAuthenticatorPolicy::of(const ServerConfig& server) {
  return {.require_message_authenticator = server.require_message_authenticator,
          .limit_proxy_state = server.limit_proxy_state};
}

// Decodes a datagram and applies the Message-Authenticator rules. Each refusal is thrown as a
// PacketError, which take_packet turns into a logged and counted drop, so the sender gets no
// answer.
radius::Packet RADIUS::decode_packet(std::span<const std::uint8_t> data,
                                     const KnownClient& client) const {
  radius::Packet packet = radius::decode(data, client.secret, *dictionary_);
  if (packet.code() != radius::ACCESS_REQUEST && packet.code() != radius::STATUS_SERVER) {
    throw radius::PacketError("non-AccessRequest packet on authentication socket");
  }
  // The check runs over the raw datagram, because the signature covers the bytes as they were
  // sent.
  const std::string_view datagram(reinterpret_cast<const char*>(data.data()), data.size());
  switch (radius::check_message_authenticator(datagram, client.secret)) {
    case radius::MessageAuthenticatorCheck::valid:
      break;
    case radius::MessageAuthenticatorCheck::invalid:
      throw radius::PacketError("invalid Message-Authenticator");
    case radius::MessageAuthenticatorCheck::absent:
      // Nothing else in a Status-Server shows that its sender knows the
      // secret, and an answer tells anyone that a proxy listens here.
      if (packet.code() == radius::STATUS_SERVER) {
        throw radius::PacketError("Status-Server without Message-Authenticator");
      }
      // The client's own setting wins over the server's: with the server requiring the attribute
      // and the client set to false, its unsigned request passes this test. The Proxy-State rule
      // below still applies to it.
      if (client.require_message_authenticator.value_or(ma_policy_.require_message_authenticator)) {
        throw radius::PacketError("Message-Authenticator required but missing");
      }
      if (ma_policy_.limit_proxy_state && packet.contains("Proxy-State")) {
        throw radius::PacketError("Proxy-State without Message-Authenticator");
      }
      break;
  }
  return packet;
}

void RADIUS::datagram_received(std::span<const std::uint8_t> data, const std::string& host,
                               std::uint16_t port) {
  (void)take_packet(data, host, port);
}

// Handles one datagram from counting to dispatch and tells what became of it. `handled` means that
// the packet was decoded and passed on, not that the login succeeded or that a reply was sent.
RADIUS::Intake RADIUS::take_packet(std::span<const std::uint8_t> data, const std::string& host,
                                   std::uint16_t port) {
  // Dropped datagrams take a number too, so the numbers in the log can have gaps. Code that runs
  // later must not read the counter for its own request, since other datagrams will have moved it
  // on.
  const std::uint64_t n = ++request_counter_;
  metrics_->request_received();
  // Before decoding: a host that may not send costs no decoding and no dump.
  const KnownClient* client = clients_.find(host);
  if (!client) {
    // Limited by host, so a sender that keeps trying does not fill the log; the metric still
    // counts each drop.
    log_.limited(LogLevel::info, host, "droppingPacketHostNotOnWhitelist", {{"host", host}});
    metrics_->dropped(DropReason::whitelist);
    return Intake::host_not_whitelisted;
  }
  // Carries the configured client name along, so that later log lines can name the sender by it.
  PacketSource source{host, port, client->name};
  std::optional<radius::Packet> packet;
  try {
    packet.emplace(decode_packet(data, *client));
    log_packet(log_, "Packet (" + std::to_string(n) + ") received from " + source.label(), *packet);
  } catch (const radius::PacketError& error) {
    log_.limited(LogLevel::info, host, "droppingInvalidPacket",
                 {{"host", source.label()}, {"error", error.what()}});
    metrics_->dropped(DropReason::invalid_packet);
    return Intake::invalid;
  }
  handle_request(RadiusRequest(std::move(*packet), std::move(source), client_ip_attr_));
  return Intake::handled;
}

// Shared claims are kept only together with a local cache: without one, the claims passed in are
// discarded and no duplicate detection takes place.
RADIUSAccess::RADIUSAccess(const std::string& server_name, ClientTable clients,
                           std::shared_ptr<const radius::Dictionary> dictionary,
                           std::shared_ptr<AuthHandler> auth_handler, std::string client_ip_attr,
                           ReplySettings replies, boost::asio::any_io_executor loop,
                           MessageAuthenticatorPolicy ma_policy,
                           std::shared_ptr<DuplicateCache> duplicate_cache,
                           std::shared_ptr<DuplicateClaims> duplicate_claims,
                           std::shared_ptr<ServerMetrics> metrics)
    : RADIUS(server_name, std::move(clients), std::move(dictionary), std::move(client_ip_attr),
             std::move(replies), std::move(loop), ma_policy, std::move(metrics)),
      auth_handler_(std::move(auth_handler)),
      duplicate_cache_(std::move(duplicate_cache)),
      duplicate_claims_(duplicate_cache_ ? std::move(duplicate_claims) : nullptr) {}

void RADIUSAccess::port_opened(const std::shared_ptr<platform::UdpPort>& port) {
  open(std::make_shared<UdpReplyTransport>(port));
}

// The transport is set before the handler is told, so it is in place by the time on_protocol_start
// runs.
void RADIUSAccess::open(std::shared_ptr<ReplyTransport> replies) {
  transport_ = std::move(replies);
  auth_handler_->on_protocol_start();
}

void RADIUSAccess::port_closed() {
  // The transport holds the port, and the port holds this listener until it
  // has closed: let go of it so neither keeps the other alive.
  transport_.reset();
  auth_handler_->on_protocol_stop();
}

// Decides whether the request is to be handled. Returns the transport for its replies, or nullptr
// when it is a retransmission that has been dealt with here. Without a cache every request is
// handled and gets the plain transport.
std::shared_ptr<ReplyTransport> RADIUSAccess::transport_for(const RadiusRequest& request) {
  if (!duplicate_cache_)
    return transport_;
  const PacketSource& source = request.source();
  const radius::Packet& packet = request.packet();
  // The source port is part of this key, unlike in the shared claim: the same request arriving
  // from another port is new to this cache.
  DuplicateCache::Key key{source.host, source.port, packet.identifier()};
  auto seen = duplicate_cache_->check(key, packet.authenticator());
  auto which = [&] {
    return "(" + std::to_string(request_counter_) + ") from " + source.label_with_port();
  };
  switch (seen.verdict) {
    case DuplicateCache::Verdict::new_request:
      break;
    case DuplicateCache::Verdict::in_progress:
      log_.debug_flat("Ignoring retransmitted request " + which() + ": still in progress.");
      metrics_->dropped(DropReason::duplicate_in_progress);
      return nullptr;
    case DuplicateCache::Verdict::answered:
      log_.debug_flat("Retransmitted request " + which() +
                      " was answered: sending the reply again.");
      metrics_->duplicate_answered();
      // Sends the recorded bytes again without encoding or signing anew, so the client gets the
      // same datagram as before.
      transport_->send([reply = std::move(seen.reply)] { return reply; }, source.host, source.port);
      return nullptr;
  }
  // The key and the Request Authenticator go along so that the reply can be recorded under the
  // request it answers.
  return std::make_shared<CachingReplyTransport>(transport_, duplicate_cache_, std::move(key),
                                                 packet.authenticator());
}

// Answers without consulting the cache, the claims or the handler, so a probe shows that the
// listener is alive and says nothing about the second factor service.
void RADIUSAccess::answer_status_server(const RadiusRequest& request) {
  const PacketSource& source = request.source();
  log_.debug_flat("Status-Server (" + std::to_string(request_counter_) + ") from " +
                  source.label_with_port() + ": answering that the server is alive.");
  transport_->send(
      [reply = radius::create_reply(request.packet(), radius::ACCESS_ACCEPT)] {
        // The reply is encoded when the transport calls this function; the capture owns the reply,
        // so it does not depend on the request.
        return radius::encode_reply(reply);
      },
      source.host, source.port);
}

// Runs the checks from cheapest to dearest: the attributes, the handler's own checks, the local
// cache, then the shared claim inside the coroutine. A request refused before the cache leaves no
// entry there, so its retransmission is checked and refused afresh.
void RADIUSAccess::handle_request(RadiusRequest request) {
  if (!transport_)
    return;  // the port is closing; nothing can be answered
  if (request.packet().code() == radius::STATUS_SERVER) {
    answer_status_server(request);
    return;
  }
  const std::string host = request.source().host;
  const auto username = request.username();
  // Moves the request into a short-lived transporter, so it can be called once and the caller must
  // return right after. It uses the plain transport, because the request has not been entered in
  // the cache.
  auto refuse = [&](AnswerReason why) {
    RadiusTransporter(request_counter_, std::move(request), transport_, replies_.radius_class_attr,
                      metrics_, replies_.reply_messages, replies_.recording)
        .send_reject_response(why);
  };
  if (!username || username->empty()) {
    log_.debug("noUsernameInRequestPacket", {{"host", request.source().label()}});
    refuse(AnswerReason::unknown_user);
    return;
  }
  // A trial read whose result is discarded: a password that cannot be recovered is refused here,
  // before the handler or the cache sees the request. An absent or empty password does not throw
  // and passes.
  try {
    (void)request.password();
  } catch (...) {
    log_.limited(LogLevel::warning, host, "cannotDecodePacket", {{"username", *username}});
    refuse(AnswerReason::no_password);
    return;
  }
  if (!auth_handler_->admits(request)) {
    refuse(AnswerReason::no_password);
    return;
  }
  // Only now, with every check of its own passed, may the request cost a
  // claim in the shared store.
  auto transport = transport_for(request);
  // A null transport means that the duplicate was ignored or answered already.
  if (!transport)
    return;
  // Takes over the request and is shared, because the handler may answer after this method has
  // returned.
  auto transporter = std::make_shared<RadiusTransporter>(
      request_counter_, std::move(request), std::move(transport), replies_.radius_class_attr,
      metrics_, replies_.reply_messages, replies_.recording);
  // The coroutine outlives this call, so it captures copies and shared pointers and neither `this`
  // nor a local by reference. A port that closes meanwhile does not take the handler or the
  // metrics away from it.
  boost::asio::co_spawn(
      loop_,
      [handler = auth_handler_, transporter, log = log_, claims = duplicate_claims_,
       metrics = metrics_]() -> boost::asio::awaitable<void> {
        if (claims) {
          // The reference stays valid across the co_await, because the captured transporter owns
          // the request.
          const RadiusRequest& request = transporter->request();
          try {
            std::string client_address = request.source().host;
            const auto identifier = request.packet().identifier();
            const auto authenticator = request.packet().authenticator();
            if (!co_await claims->claim(std::move(client_address), identifier, authenticator)) {
              log.debug_flat("Ignoring request (" + std::to_string(transporter->identifier()) +
                             ") from " + request.source().label_with_port() +
                             ": another proxy handles it.");
              metrics->dropped(DropReason::duplicate_in_progress);
              // No reply is sent, and the local cache keeps the request as in progress. A
              // retransmission from the same address and port within the 30 seconds of that entry
              // is therefore ignored without asking the store again.
              co_return;
            }
          } catch (const StateStoreUnavailable& error) {
            log.limited_flat(LogLevel::error, request.source().host, "stateStoreUnavailable",
                             std::string(error.what()) + " Access denied for user: " +
                                 request.username().value_or("") + ".");
            // When the store cannot tell, the login is refused rather than handled, since another
            // proxy might be handling the same request.
            transporter->send_reject_response(AnswerReason::store_unavailable);
            co_return;
          }
        }
        // The coroutine is spawned detached, so nobody receives an exception from it: whatever the
        // handler throws has to be turned into a log line and a reject here, or the client would
        // wait for an answer.
        try {
          co_await handler->authenticate(transporter);
        } catch (...) {
          log.error_flat("Unexpected error occurred during authentication. " +
                         platform::current_kind_name() + ": " + platform::current_message());
          transporter->send_reject_response(AnswerReason::internal_error);
        }
      },
      boost::asio::detached);
}

}  // namespace zolmar
