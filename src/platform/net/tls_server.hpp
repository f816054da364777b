#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/duration.hpp"
#include "platform/escaped_error_handler.hpp"
#include "platform/net/connection_slots.hpp"
#include "platform/net/length_framer.hpp"
#include "platform/timer_factory.hpp"

namespace zolmar::platform::net {

// The far end of one TLS connection.
struct TlsPeer {
  std::string host;
  std::uint16_t port = 0;
  // From the client certificate (see peer_certificate_name).
  std::string certificate_name;
};

// What a TlsServer reports to its owner. All calls come on the loop thread;
// a failure escaping one goes to the server's EscapedErrorHandler.
class TlsServerListener {
 public:
  virtual ~TlsServerListener() = default;

  // A connection was accepted from `host`; false closes it before the
  // handshake, which then costs nothing.
  virtual bool admit(const std::string& host) = 0;

  // A connection was closed because a cap on established connections was
  // reached, when it was accepted or when its handshake ended.
  virtual void connection_refused(const std::string& host, std::string_view reason) = 0;

  // The handshake failed, took too long or lost its place to a newer
  // connection; `reason` says why (a refused client certificate names the
  // check that failed).
  virtual void handshake_failed(const std::string& host, std::string_view reason) = 0;

  // One frame of an established connection, valid during the call only.
  // False closes the connection: the frame could not be used.
  virtual bool frame_received(std::span<const std::uint8_t> frame, const TlsPeer& peer) = 0;

  // An established connection has closed. `reason` is empty when the peer
  // closed it or the server stopped, and says why otherwise (bad framing,
  // idle, a refused frame, a peer that does not read its replies).
  virtual void connection_closed(const TlsPeer& peer, std::string_view reason) = 0;
};

// Bounds on what a client can make the server hold.
struct TlsServerLimits {
  // From accept to the end of the handshake.
  Duration handshake_timeout = std::chrono::seconds(5);
  // Without a frame received or written.
  Duration idle_timeout = std::chrono::minutes(10);
  // Established connections, in all and from one address (an IPv6 sender's
  // /64, see sender_block); one more is refused at once.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_address = 16;
  // Connections accepted and not yet through their handshake have places of
  // their own, apart from the established ones: anyone can open them, so
  // they never keep a certificate holder out. A newcomer always gets a
  // place; when none is free, the connection least worth keeping loses its
  // own (see ConnectionSlots).
  std::size_t max_handshakes = 64;
  std::size_t max_handshakes_per_address = 8;
  // Frames waiting to be written on one connection; a peer that lets more
  // pile up is not reading and is cut off.
  std::size_t max_queued_bytes = 1024 * 1024;
  FrameFormat framing;
};

// A TCP port taking TLS connections with client certificates on the loop.
// Each connection carries frames back to back in both directions: those it
// receives go to the listener as they complete, any number of them before a
// reply; replies are queued per connection and written in the order given.
class TlsServer : public std::enable_shared_from_this<TlsServer> {
 public:
  // Binds `host` ("" for all IPv4 interfaces) and `port` (0: any free port)
  // and starts accepting. Throws CannotListenError when the port can't be
  // bound. Call on the loop thread, or before the loop runs.
  static std::shared_ptr<TlsServer> listen(boost::asio::any_io_executor executor,
                                           const std::string& host, std::uint16_t port,
                                           std::shared_ptr<boost::asio::ssl::context> context,
                                           std::shared_ptr<TlsServerListener> listener,
                                           std::shared_ptr<TimerFactory> timers,
                                           TlsServerLimits limits = {},
                                           EscapedErrorHandler on_error = {});

  // Queues `frame` on the established connection from host:port. False when
  // there is none (it has closed: the frame is dropped) or when this frame
  // overfills its queue (the connection is closed). Loop thread only.
  bool send(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> frame);

  // Stops accepting. Established connections take no more frames and close
  // once the replies queued on the loop by now are written. Loop thread only;
  // safe to repeat.
  void stop();

  std::uint16_t local_port() const { return local_port_; }
  bool listening() const { return acceptor_.is_open(); }
  // Connections open, handshakes under way included.
  std::size_t connections() const { return connections_.size(); }
  // Connections whose handshake is under way.
  std::size_t handshakes() const { return handshaking_.size(); }

  class Connection;

  // Use listen().
  TlsServer(boost::asio::any_io_executor executor,
            std::shared_ptr<boost::asio::ssl::context> context,
            std::shared_ptr<TlsServerListener> listener, std::shared_ptr<TimerFactory> timers,
            TlsServerLimits limits, EscapedErrorHandler on_error);

 private:
  friend class Connection;

  boost::asio::awaitable<void> accept_loop();
  void accepted(boost::asio::ip::tcp::socket socket);
  // Why an established connection from `host` may not be kept; "" when it
  // may.
  std::string established_cap_reached(const std::string& host) const;
  // The connection's client has sent its first bytes.
  void heard(const Connection& connection);
  // The handshake succeeded: the connection leaves its handshake place and
  // counts as established, unless a cap on established connections was
  // reached meanwhile, which the text returned names ("" when it counts).
  std::string establish(const Connection& connection);
  void forget(const Connection& connection);

  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::shared_ptr<TlsServerListener> listener_;
  std::shared_ptr<TimerFactory> timers_;
  TlsServerLimits limits_;
  EscapedErrorHandler on_error_;
  std::uint16_t local_port_ = 0;
  bool stopped_ = false;
  // By "host:port" of the peer.
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections_;
  // Those whose handshake is under way, by their place.
  ConnectionSlots handshake_slots_;
  std::unordered_map<ConnectionSlots::Id, std::shared_ptr<Connection>> handshaking_;
  std::size_t established_count_ = 0;
  std::unordered_map<std::string, std::size_t> established_per_address_;
  // Where every connection's decrypted bytes land before the framer takes
  // them; one for all, as each read is used up before the next one starts.
  std::shared_ptr<std::vector<std::uint8_t>> read_buffer_;
};

}  // namespace zolmar::platform::net
