#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "radius/duplicate_cache.hpp"

namespace zolmar {

namespace platform {
class UdpPort;
namespace net {
class TlsServer;
}
}  // namespace platform

// Where the replies of a listener go. Used on the loop thread only, where
// every answer is decided: `encode` runs at once and its datagram is handed
// to the socket (or the connection's write queue) in the order of the sends.
class ReplyTransport {
 public:
  virtual ~ReplyTransport() = default;
  virtual void send(std::function<std::string()> encode, const std::string& host,
                    std::uint16_t port) = 0;
};

// The listener's UDP port on the event loop.
class UdpReplyTransport : public ReplyTransport {
 public:
  explicit UdpReplyTransport(std::shared_ptr<platform::UdpPort> port);
  void send(std::function<std::string()> encode, const std::string& host,
            std::uint16_t port) override;

 private:
  std::shared_ptr<platform::UdpPort> port_;
};

// The connections of a TLS listener: a reply goes into the write queue of
// the connection its request came on (a peer is known by its address and
// port), in any order with the others; a reply for a connection that has
// closed is dropped.
class StreamReplyTransport : public ReplyTransport {
 public:
  explicit StreamReplyTransport(std::shared_ptr<platform::net::TlsServer> server);
  void send(std::function<std::string()> encode, const std::string& host,
            std::uint16_t port) override;

 private:
  std::shared_ptr<platform::net::TlsServer> server_;
};

// The replies of one request, kept in the listener's duplicate cache as they
// leave so that a retransmission of the request can be answered with the
// same datagram. The cache is touched only inside `encode`, which the
// wrapped transport runs as it sends.
class CachingReplyTransport : public ReplyTransport {
 public:
  CachingReplyTransport(std::shared_ptr<ReplyTransport> transport,
                        std::shared_ptr<DuplicateCache> cache, DuplicateCache::Key key,
                        const platform::radius::Authenticator& authenticator);
  void send(std::function<std::string()> encode, const std::string& host,
            std::uint16_t port) override;

 private:
  std::shared_ptr<ReplyTransport> transport_;
  std::shared_ptr<DuplicateCache> cache_;
  DuplicateCache::Key key_;
  platform::radius::Authenticator authenticator_;
};

}  // namespace zolmar
