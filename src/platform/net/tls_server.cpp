#include "platform/net/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <vector>

#include "platform/listen_address.hpp"
#include "platform/net/tls_server_context.hpp"
#include "platform/no_throw.hpp"
#include "platform/udp_port.hpp"

namespace zolmar::platform::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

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
             TlsPeer peer, std::string key, std::shared_ptr<TlsServerListener> listener,
             std::shared_ptr<TimerFactory> timers, const TlsServerLimits& limits,
             EscapedErrorHandler on_error)
      : server_(std::move(server)),
        stream_(std::move(socket), context),
        peer_(std::move(peer)),
        key_(std::move(key)),
        listener_(std::move(listener)),
        timers_(std::move(timers)),
        limits_(limits),
        on_error_(std::move(on_error)),
        framer_(limits.framing) {}

  const std::string& key() const { return key_; }
  const TlsPeer& peer() const { return peer_; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // The time limit closes the socket under the handshake, which then fails.
    handshake_timer_ = timers_->call_later(limits_.handshake_timeout, [weak = weak_from_this()] {
      if (auto connection = weak.lock()) {
        connection->handshake_timed_out_ = true;
        boost::system::error_code ignored;
        connection->stream_.lowest_layer().close(ignored);
      }
    });
    auto [handshake_error] = co_await stream_.async_handshake(ssl::stream_base::server, NO_THROW);
    if (handshake_timer_->active())
      handshake_timer_->cancel();
    if (closed_)
      co_return;
    if (handshake_error) {
      const std::string reason =
          handshake_timed_out_
              ? "no handshake within " + seconds_text(limits_.handshake_timeout) + " seconds"
              : handshake_failure_reason(stream_.native_handle(), handshake_error.message());
      close({});
      try {
        listener_->handshake_failed(peer_.host, reason);
      } catch (...) {
        report_escaped_error(on_error_, "TLS handshake failed");
      }
      co_return;
    }
    peer_.certificate_name = peer_certificate_name(stream_.native_handle());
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

  // Queues one frame; false when it overfills the queue (the connection is
  // then closed) or the connection is closing.
  bool queue(std::span<const std::uint8_t> frame) {
    if (closed_ || !established_)
      return false;
    if (queued_bytes_ + frame.size() > limits_.max_queued_bytes) {
      close("more than " + std::to_string(limits_.max_queued_bytes) +
            " bytes of replies not taken by the peer");
      return false;
    }
    queue_.emplace_back(reinterpret_cast<const char*>(frame.data()), frame.size());
    queued_bytes_ += frame.size();
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(
          stream_.get_executor(), [self = shared_from_this()] { return self->write_loop(); },
          asio::detached);
    }
    return true;
  }

  // No more frames are taken; the connection closes once its queue is out.
  void finish() {
    finishing_ = true;
    if (!established_ || (!writing_ && queue_.empty()))
      close({});
  }

  void close(const std::string& reason) {
    if (closed_)
      return;
    closed_ = true;
    for (auto* timer : {&handshake_timer_, &idle_timer_})
      if (*timer && (*timer)->active())
        (*timer)->cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    queue_.clear();
    queued_bytes_ = 0;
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
  asio::awaitable<void> read_loop() {
    while (!closed_) {
      auto [error, size] = co_await stream_.async_read_some(asio::buffer(buffer_), NO_THROW);
      if (error) {
        const bool orderly = error == asio::error::eof || error == ssl::error::stream_truncated ||
                             error == asio::error::connection_reset || closed_;
        close(orderly ? std::string() : error.message());
        co_return;
      }
      if (finishing_)
        continue;  // the server stops: what arrives now is not served
      touch();
      framer_.append(std::span<const std::uint8_t>(buffer_.data(), size));
      try {
        while (!closed_ && !finishing_) {
          const auto frame = framer_.next();
          if (!frame)
            break;
          bool usable = true;
          try {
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
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      auto [error, written] =
          co_await asio::async_write(stream_, asio::buffer(queue_.front()), NO_THROW);
      (void)written;
      if (error) {
        close(closed_ ? std::string() : error.message());
        break;
      }
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
      touch();
    }
    writing_ = false;
    if (finishing_ && queue_.empty())
      close({});
  }

  void touch() {
    if (idle_timer_ && idle_timer_->active())
      idle_timer_->reset(limits_.idle_timeout);
  }

  std::weak_ptr<TlsServer> server_;
  ssl::stream<tcp::socket> stream_;
  TlsPeer peer_;
  std::string key_;
  std::shared_ptr<TlsServerListener> listener_;
  std::shared_ptr<TimerFactory> timers_;
  TlsServerLimits limits_;
  EscapedErrorHandler on_error_;
  LengthFramer framer_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::shared_ptr<TimerHandle> handshake_timer_;
  std::shared_ptr<TimerHandle> idle_timer_;
  bool handshake_timed_out_ = false;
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
      on_error_(std::move(on_error)) {}

std::shared_ptr<TlsServer> TlsServer::listen(asio::any_io_executor executor,
                                             const std::string& host, std::uint16_t port,
                                             std::shared_ptr<ssl::context> context,
                                             std::shared_ptr<TlsServerListener> listener,
                                             std::shared_ptr<TimerFactory> timers,
                                             TlsServerLimits limits, EscapedErrorHandler on_error) {
  const auto [address, where] = listen_address(host, port);
  boost::system::error_code ec;
  auto self = std::make_shared<TlsServer>(executor, std::move(context), std::move(listener),
                                          std::move(timers), limits, std::move(on_error));
  tcp::acceptor& acceptor = self->acceptor_;
  acceptor.open(tcp::v4(), ec);
  if (!ec)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(tcp::endpoint(address, port), ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw CannotListenError("Couldn't listen on " + where + ": " + ec.message());
  self->local_port_ = acceptor.local_endpoint(ec).port();
  asio::co_spawn(
      self->executor_, [self] { return self->accept_loop(); }, asio::detached);
  return self;
}

asio::awaitable<void> TlsServer::accept_loop() {
  auto self = shared_from_this();
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(NO_THROW);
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

void TlsServer::accepted(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec || stopped_)
    return;
  const std::string host = remote.address().to_string();
  if (connections_.size() >= limits_.max_connections) {
    listener_->connection_refused(host, "the limit of " + std::to_string(limits_.max_connections) +
                                            " connections is reached");
    return;
  }
  const auto count = per_address_.find(host);
  if (count != per_address_.end() && count->second >= limits_.max_connections_per_address) {
    listener_->connection_refused(host, "the limit of " +
                                            std::to_string(limits_.max_connections_per_address) +
                                            " connections from one address is reached");
    return;
  }
  if (!listener_->admit(host))
    return;
  std::string key = host + ":" + std::to_string(remote.port());
  auto connection = std::make_shared<Connection>(weak_from_this(), std::move(socket), *context_,
                                                 TlsPeer{host, remote.port(), {}}, key, listener_,
                                                 timers_, limits_, on_error_);
  if (auto old = connections_.find(key); old != connections_.end())
    old->second->close("replaced by a new connection from the same port");
  connections_[key] = connection;
  ++per_address_[host];
  asio::co_spawn(
      executor_, [connection] { return connection->run(); }, asio::detached);
}

void TlsServer::forget(const Connection& connection) {
  if (auto found = connections_.find(connection.key());
      found != connections_.end() && found->second.get() == &connection)
    connections_.erase(found);
  if (auto count = per_address_.find(connection.peer().host); count != per_address_.end()) {
    if (--count->second == 0)
      per_address_.erase(count);
  }
}

bool TlsServer::send(const std::string& host, std::uint16_t port,
                     std::span<const std::uint8_t> frame) {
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
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, connection] : self->connections_)
      open.push_back(connection);
    for (const auto& connection : open)
      connection->finish();
  });
}

}  // namespace zolmar::platform::net
