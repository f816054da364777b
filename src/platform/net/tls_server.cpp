/*
 * Accepts TCP connections, takes each through a TLS handshake and gives the frames cut from its
 * bytes to a listener, while replies wait in a queue per connection. TlsServer keeps the listening
 * socket, the limits and the maps of connections. A Connection runs its own coroutine and calls
 * back into the server: heard at the first bytes, establish after the handshake and forget on
 * closing. It holds a handshake place first and counts towards the established totals only once
 * establish agrees. No lock guards this shared state, so the calls have to come from the loop that
 * runs the coroutines.
 */
#include "platform/net/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "platform/address_range.hpp"
#include "platform/listen_address.hpp"
#include "platform/net/tls_server_context.hpp"
#include "platform/net/tls_server_socket.hpp"
#include "platform/no_throw.hpp"
#include "platform/udp_port.hpp"

namespace zolmar::platform::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// std::to_string writes a floating count with six decimals: 30.000000 loses its zeros and then the
// point, giving 30, while 2.500000 gives 2.5.
std::string seconds_text(Duration time) {
  std::string text = std::to_string(time.count());
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

}  // namespace

// One accepted connection: its handshake, then the frames read from it and
// the replies queued for it. Lives as long as one of its coroutines runs.
class TlsServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::weak_ptr<TlsServer> server, tcp::socket socket, ssl::context& context,
             TlsPeer peer, std::string key, ConnectionSlots::Id slot,
             std::shared_ptr<TlsServerListener> listener, std::shared_ptr<TimerFactory> timers,
             const TlsServerLimits& limits, EscapedErrorHandler on_error,
             std::shared_ptr<std::vector<std::uint8_t>> read_buffer)
      : server_(std::move(server)),
        tls_(std::move(socket), context),
        peer_(std::move(peer)),
        key_(std::move(key)),
        slot_(slot),
        listener_(std::move(listener)),
        timers_(std::move(timers)),
        limits_(limits),
        on_error_(std::move(on_error)),
        framer_(limits.framing),
        read_buffer_(std::move(read_buffer)) {}

  const std::string& key() const { return key_; }
  const TlsPeer& peer() const { return peer_; }
  ConnectionSlots::Id slot() const { return slot_; }
  bool is_established() const { return established_; }

  asio::awaitable<void> run() {
    // Keeps the connection alive while this coroutine runs, even after the server's maps have let
    // go of it.
    auto self = shared_from_this();
    // The time limit closes the socket under the handshake, which then fails.
    handshake_timer_ = timers_->call_later(limits_.handshake_timeout, [weak = weak_from_this()] {
      if (auto connection = weak.lock())
        connection->end_handshake("no handshake within " +
                                  seconds_text(connection->limits_.handshake_timeout) + " seconds");
    });
    // Nothing is set up for the session before the client speaks.
    auto handshake_error = co_await tls_.wait_readable();
    if (!handshake_error && !closed_) {
      // Ranks this connection above the silent ones when a handshake place has to be given up.
      if (auto server = server_.lock())
        server->heard(*this);
      handshake_error = co_await tls_.handshake();
    }
    if (handshake_timer_->active())
      handshake_timer_->cancel();
    // close() has already done the clean-up and no handshake failure is to be reported. With
    // handshake_end_ set, the listener still has to hear the reason.
    if (closed_ && !handshake_end_)
      co_return;
    if (handshake_error || handshake_end_) {
      // The stored reason goes first: once the socket was closed under the handshake, its own
      // error says nothing about the cause.
      const std::string reason =
          handshake_end_
              ? *handshake_end_
              : handshake_failure_reason(tls_.native_handle(), handshake_error.message());
      // Comes before the report, so the place is free again when the listener hears of it.
      // established_ is still false, so close() does not report a closed session as well.
      close({});
      try {
        listener_->handshake_failed(peer_.host, reason);
      } catch (...) {
        report_escaped_error(on_error_, "TLS handshake failed");
      }
      co_return;
    }
    peer_.certificate_name = peer_certificate_name(tls_.native_handle());
    // establish() gives up the handshake place whether it agrees or refuses. If the server is
    // gone, the connection closes without a word to the listener.
    auto server = server_.lock();
    const std::string refused = server ? server->establish(*this) : std::string();
    if (!server || !refused.empty()) {
      close({});
      if (!refused.empty()) {
        try {
          listener_->connection_refused(peer_.host, refused);
        } catch (...) {
          report_escaped_error(on_error_, "TLS connection refused");
        }
      }
      co_return;
    }
    // Lets go of the server, so that a session waiting for frames does not keep it alive.
    server.reset();
    // Set only after establish() has counted the connection: forget() lowers the totals just for
    // connections with this flag, so a refused one is not subtracted.
    established_ = true;
    idle_timer_ = timers_->call_later(limits_.idle_timeout, [weak = weak_from_this()] {
      if (auto connection = weak.lock())
        connection->close("idle for " + seconds_text(connection->limits_.idle_timeout) +
                          " seconds");
    });
    if (finishing_) {
      close({});
      co_return;
    }
    co_await read_loop();
  }

  // Ends a handshake under way: closes the socket under it; the handshake
  // then fails with `reason`.
  void end_handshake(std::string reason) {
    if (established_ || closed_ || handshake_end_)
      return;
    // The first reason stands, as later calls return above. closed_ stays false on purpose: run()
    // wakes with an error, finds this reason, and does the closing and reporting.
    handshake_end_ = std::move(reason);
    tls_.close();
  }

  // Queues one frame; false when it overfills the queue (the connection is
  // then closed) or the connection is closing.
  bool queue(std::span<const std::uint8_t> frame) {
    if (closed_ || !established_)
      return false;
    // With a limit of 1000 and 900 bytes queued, a frame of 100 still fits and one of 101 closes
    // the connection.
    if (queued_bytes_ + frame.size() > limits_.max_queued_bytes) {
      close("more than " + std::to_string(limits_.max_queued_bytes) +
            " bytes of replies not taken by the peer");
      return false;
    }
    // Copies the bytes, so the caller's buffer may go as soon as this returns.
    queue_.emplace_back(reinterpret_cast<const char*>(frame.data()), frame.size());
    queued_bytes_ += frame.size();
    // One writer at a time keeps the frames in order. The flag is set before the coroutine starts,
    // so a second frame queued at once does not start another writer.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(
          tls_.executor(), [self = shared_from_this()] { return self->write_loop(); },
          asio::detached);
    }
    return true;
  }

  // No more frames are taken; the connection closes once its queue is out.
  void finish() {
    finishing_ = true;
    // A handshake is dropped at once, and so is a session with nothing left to send. Otherwise
    // write_loop closes the connection after the last frame.
    if (!established_ || (!writing_ && queue_.empty()))
      close({});
  }

  void close(const std::string& reason) {
    if (closed_)
      return;
    // Set before anything else, so that the coroutines woken by the closing socket and any call
    // back from the listener find the connection closed.
    closed_ = true;
    for (auto* timer : {&handshake_timer_, &idle_timer_})
      if (*timer && (*timer)->active())
        (*timer)->cancel();
    tls_.close();
    queue_.clear();
    queued_bytes_ = 0;
    // The server's maps may drop their references here, so a caller outside the coroutines has to
    // hold its own. As this precedes the report, a send() to this peer from within the listener no
    // longer finds the connection.
    if (auto server = server_.lock())
      server->forget(*this);
    if (established_) {
      try {
        listener_->connection_closed(peer_, reason);
      } catch (...) {
        report_escaped_error(on_error_, "TLS connection closed");
      }
    }
  }

 private:
  // Needs no reference of its own to the connection: run() awaits it and holds one.
  asio::awaitable<void> read_loop() {
    auto& buffer = *read_buffer_;
    while (!closed_) {
      auto [error, size] = co_await tls_.read_some(buffer);
      if (error) {
        // A peer that leaves without the closing TLS message, or resets the connection, counts as
        // a plain end with an empty reason. After our own close(), the call below does nothing.
        const bool orderly = error == asio::error::eof || error == ssl::error::stream_truncated ||
                             error == asio::error::connection_reset || closed_;
        close(orderly ? std::string() : error.message());
        co_return;
      }
      // Reading goes on while the last replies are sent, so a peer that hangs up is still noticed.
      if (finishing_)
        continue;  // the server stops: what arrives now is not served
      // Any bytes restart the idle limit, even part of a frame.
      touch();
      // The shared buffer is used up here, before the next wait.
      framer_.append(std::span<const std::uint8_t>(buffer.data(), size));
      try {
        // One read may complete several frames or none. The flags are tested again for each,
        // because the listener may have closed the connection, for instance by overfilling its
        // reply queue.
        while (!closed_ && !finishing_) {
          const auto frame = framer_.next();
          if (!frame)
            break;
          bool usable = true;
          try {
            // The frame points into the framer's buffer and is gone after the next round, so the
            // listener has to copy what it wants to keep. If it throws, usable stays true and only
            // this frame is lost.
            usable = listener_->frame_received(*frame, peer_);
          } catch (...) {
            report_escaped_error(on_error_, "TLS frame");
          }
          if (!usable)
            close("a frame that cannot be used");
        }
      } catch (const FramingError& error) {
        close(error.what());
      }
    }
  }

  asio::awaitable<void> write_loop() {
    // This coroutine runs detached from run(), which may end first, so it holds its own reference.
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      // Stays in the queue until it is written, since the write works on its bytes. Frames added
      // at the back of a deque do not move it.
      const std::string& front = queue_.front();
      auto error = co_await tls_.write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(front.data()), front.size()));
      if (error) {
        close(closed_ ? std::string() : error.message());
        break;
      }
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
      touch();
    }
    // There is no wait between the last look at the queue and this line, so no frame can be added
    // unseen; the next one starts a new writer.
    writing_ = false;
    // Completes a finish() that found frames still queued.
    if (finishing_ && queue_.empty())
      close({});
  }

  void touch() {
    // A timer that close() has cancelled is not started again.
    if (idle_timer_ && idle_timer_->active())
      idle_timer_->reset(limits_.idle_timeout);
  }

  // Weak, because the server's maps own the connections: a strong pointer would keep both alive in
  // a ring.
  std::weak_ptr<TlsServer> server_;
  TlsServerSocket tls_;
  TlsPeer peer_;
  std::string key_;
  ConnectionSlots::Id slot_;
  std::shared_ptr<TlsServerListener> listener_;
  std::shared_ptr<TimerFactory> timers_;
  TlsServerLimits limits_;
  EscapedErrorHandler on_error_;
  LengthFramer framer_;
  std::shared_ptr<std::vector<std::uint8_t>> read_buffer_;
  std::deque<std::string> queue_;
  // Sum of the sizes in queue_, including the frame being written, which is taken off only once it
  // is out.
  std::size_t queued_bytes_ = 0;
  std::shared_ptr<TimerHandle> handshake_timer_;
  std::shared_ptr<TimerHandle> idle_timer_;
  std::optional<std::string> handshake_end_;
  bool established_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool closed_ = false;
};

TlsServer::TlsServer(asio::any_io_executor executor, std::shared_ptr<ssl::context> context,
                     std::shared_ptr<TlsServerListener> listener,
                     std::shared_ptr<TimerFactory> timers, TlsServerLimits limits,
                     EscapedErrorHandler on_error)
    : executor_(std::move(executor)),
      acceptor_(executor_),
      context_(std::move(context)),
      listener_(std::move(listener)),
      timers_(std::move(timers)),
      limits_(limits),
      on_error_(std::move(on_error)),
      handshake_slots_({limits.max_handshakes, limits.max_handshakes_per_address}),
      read_buffer_(std::make_shared<std::vector<std::uint8_t>>(16 * 1024)) {}

std::shared_ptr<TlsServer> TlsServer::listen(asio::any_io_executor executor,
                                             const std::string& host, std::uint16_t port,
                                             std::shared_ptr<ssl::context> context,
                                             std::shared_ptr<TlsServerListener> listener,
                                             std::shared_ptr<TimerFactory> timers,
                                             TlsServerLimits limits, EscapedErrorHandler on_error) {
  const ListenAddress at = listen_address(host, port);
  const std::string& where = at.where;
  boost::system::error_code ec;
  auto self = std::make_shared<TlsServer>(executor, std::move(context), std::move(listener),
                                          std::move(timers), limits, std::move(on_error));
  tcp::acceptor& acceptor = self->acceptor_;
  // Each step runs only if the ones before it succeeded, so the error reported is the first one.
  acceptor.open(at.address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  // Has to be set before bind. With it off, an IPv6 socket takes IPv4 peers as well.
  if (!ec && at.dual_stack())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  // Also has to precede bind; it lets a restarted server take the port while old connections
  // linger in TIME_WAIT.
  if (!ec)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(tcp::endpoint(at.address, port), ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw CannotListenError("Couldn't listen on " + where + ": " + ec.message());
  // Read back from the socket, because with port 0 the system picks the number.
  self->local_port_ = acceptor.local_endpoint(ec).port();
  asio::co_spawn(
      self->executor_, [self] { return self->accept_loop(); }, asio::detached);
  return self;
}

asio::awaitable<void> TlsServer::accept_loop() {
  // Keeps the server alive until the acceptor is closed, which stop() does.
  auto self = shared_from_this();
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(NO_THROW);
    // Looking at the acceptor as well catches a stop() that came just as a connection was
    // accepted.
    if (!acceptor_.is_open() || error == asio::error::operation_aborted)
      break;
    if (error) {
      // Out of descriptors, most likely: accepting again at once would spin.
      asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
      co_await pause.async_wait(NO_THROW);
      continue;
    }
    try {
      accepted(std::move(socket));
    } catch (...) {
      report_escaped_error(on_error_, "TLS accept");
    }
  }
}

std::string TlsServer::established_cap_reached(const std::string& host) const {
  if (established_count_ >= limits_.max_connections)
    return "the limit of " + std::to_string(limits_.max_connections) + " connections is reached";
  // Counted under what sender_block() gives, not under the host text; establish() and forget()
  // have to use the same key. With a limit of 3, a count of 2 leaves room and a count of 3 does
  // not.
  const auto count = established_per_address_.find(sender_block(host));
  if (count != established_per_address_.end() &&
      count->second >= limits_.max_connections_per_address)
    return "the limit of " + std::to_string(limits_.max_connections_per_address) +
           " connections from one address is reached";
  return {};
}

void TlsServer::accepted(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  // A peer that has already gone leaves no remote endpoint. Returning destroys the socket, which
  // closes it.
  if (ec || stopped_)
    return;
  const std::string host = normalised(remote.address()).to_string();
  // Spares a handshake that would be refused anyway. establish() checks again, because others may
  // finish theirs in the meantime.
  if (const std::string reason = established_cap_reached(host); !reason.empty()) {
    listener_->connection_refused(host, reason);
    return;
  }
  // Asked before a handshake place is taken, so a host turned away here cannot push out another
  // connection.
  if (!listener_->admit(host))
    return;
  const auto place =
      handshake_slots_.admit(sender_block(remote.address()), std::chrono::steady_clock::now());
  if (place.evicted) {
    if (const auto loser = handshaking_.find(*place.evicted); loser != handshaking_.end()) {
      // Holds the connection past the erase. admit() has already given its place away, and with
      // the entry gone forget() will not release it again.
      const auto connection = loser->second;
      handshaking_.erase(loser);
      connection->end_handshake("its place went to a newer connection, as " +
                                std::to_string(limits_.max_handshakes) + " handshakes in all or " +
                                std::to_string(limits_.max_handshakes_per_address) +
                                " from one address were under way");
    }
  }
  // send() builds the same text to find the connection, so the two forms have to stay alike: the
  // normalised address, without brackets even for IPv6.
  std::string key = host + ":" + std::to_string(remote.port());
  auto connection = std::make_shared<Connection>(
      weak_from_this(), std::move(socket), *context_, TlsPeer{host, remote.port(), {}}, key,
      place.id, listener_, timers_, limits_, on_error_, read_buffer_);
  // The peer has reused its port before the end of the old connection was noticed. Closing the old
  // one removes its entry through forget(), so it has to happen before the new one is entered.
  if (auto old = connections_.find(key); old != connections_.end())
    old->second->close("replaced by a new connection from the same port");
  connections_[key] = connection;
  handshaking_[place.id] = connection;
  asio::co_spawn(
      executor_, [connection] { return connection->run(); }, asio::detached);
}

void TlsServer::heard(const Connection& connection) {
  handshake_slots_.heard(connection.slot(), std::chrono::steady_clock::now());
}

std::string TlsServer::establish(const Connection& connection) {
  handshake_slots_.release(connection.slot());
  handshaking_.erase(connection.slot());
  const std::string& host = connection.peer().host;
  std::string refused = established_cap_reached(host);
  if (refused.empty()) {
    // Check and count happen without a wait between them, so two handshakes ending together cannot
    // both take the last place.
    ++established_count_;
    ++established_per_address_[sender_block(host)];
  }
  return refused;
}

void TlsServer::forget(const Connection& connection) {
  // The key may by now belong to a newer connection from the same port, so the entry is erased
  // only if it is this very connection.
  if (auto found = connections_.find(connection.key());
      found != connections_.end() && found->second.get() == &connection)
    connections_.erase(found);
  // Matches only during a handshake: establish() and an eviction take the entry out themselves.
  if (auto found = handshaking_.find(connection.slot());
      found != handshaking_.end() && found->second.get() == &connection) {
    handshake_slots_.release(connection.slot());
    handshaking_.erase(found);
  }
  if (!connection.is_established())
    return;
  --established_count_;
  // Erasing counts that reach 0 keeps the map from growing with every address ever seen.
  if (auto count = established_per_address_.find(sender_block(connection.peer().host));
      count != established_per_address_.end() && --count->second == 0)
    established_per_address_.erase(count);
}

bool TlsServer::send(const std::string& host, std::uint16_t port,
                     std::span<const std::uint8_t> frame) {
  // A connection still in its handshake is found too, but queue() refuses the frame. True means
  // queued, not delivered.
  const auto found = connections_.find(host + ":" + std::to_string(port));
  if (found == connections_.end())
    return false;
  auto connection = found->second;  // close() may erase the entry
  return connection->queue(frame);
}

void TlsServer::stop() {
  if (stopped_)
    return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Behind what is queued on the loop by now: the last replies reach their
  // connections' queues before those close.
  asio::post(executor_, [self = shared_from_this()] {
    // Collected first, because finish() can close a connection and forget() then erases it from
    // connections_, which would upset a loop over that map.
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, connection] : self->connections_)
      open.push_back(connection);
    for (const auto& connection : open)
      connection->finish();
  });
}

}  // namespace zolmar::platform::net
