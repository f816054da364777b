/*
 * Turns a reply encoder into bytes and passes them to a UDP port or a TLS server. The two socket
 * transports run the encoder inside send, while the caching one wraps it in another encoder and
 * leaves the sending to the transport it holds. An empty string from the encoder means there is no
 * reply, and then nothing is written or cached.
 */
#include "radius/reply_transport.hpp"

#include <cstdint>
#include <span>

#include "platform/net/tls_server.hpp"
#include "platform/udp_port.hpp"

namespace zolmar {

UdpReplyTransport::UdpReplyTransport(std::shared_ptr<platform::UdpPort> port)
    : port_(std::move(port)) {}

void UdpReplyTransport::send(std::function<std::string()> encode, const std::string& host,
                             std::uint16_t port) {
  const std::string datagram = encode();
  if (datagram.empty())
    return;  // nothing could be encoded; already reported
  // The span only borrows the local string, so its bytes are gone once this method returns.
  port_->write(std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()),
               host, port);
}

StreamReplyTransport::StreamReplyTransport(std::shared_ptr<platform::net::TlsServer> server)
    : server_(std::move(server)) {}

void StreamReplyTransport::send(std::function<std::string()> encode, const std::string& host,
                                std::uint16_t port) {
  const std::string packet = encode();
  if (packet.empty())
    return;  // nothing could be encoded; already reported
  server_->send(host, port,
                std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
}

CachingReplyTransport::CachingReplyTransport(std::shared_ptr<ReplyTransport> transport,
                                             std::shared_ptr<DuplicateCache> cache,
                                             DuplicateCache::Key key,
                                             const platform::radius::Authenticator& authenticator)
    : transport_(std::move(transport)),
      cache_(std::move(cache)),
      key_(std::move(key)),
      authenticator_(authenticator) {}

void CachingReplyTransport::send(std::function<std::string()> encode, const std::string& host,
                                 std::uint16_t port) {
  // Captures copies of the members instead of this, so the encoder does not depend on this
  // object's lifetime.
  transport_->send(
      [encode = std::move(encode), cache = cache_, key = key_, authenticator = authenticator_] {
        std::string datagram = encode();
        // Recorded before the wrapped transport receives the bytes; an empty result must not
        // become the stored reply.
        if (!datagram.empty())
          cache->record_reply(key, authenticator, datagram);
        return datagram;
      },
      host, port);
}

}  // namespace zolmar
