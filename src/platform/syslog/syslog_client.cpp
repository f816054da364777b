#include "platform/syslog/syslog_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <optional>
#include <utility>

#include "platform/connect_tcp.hpp"
#include "platform/no_throw.hpp"
#include "platform/redis/reconnect_backoff.hpp"

namespace zolmar::platform::syslog {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using UnixDatagram = asio::local::datagram_protocol;

std::string socket_failure_text(const boost::system::error_code& error) {
  if (error == boost::system::errc::no_such_file_or_directory)
    return "no socket at this path";
  // connect(2) on a datagram socket names a stream socket only by its type.
  if (error == boost::system::errc::wrong_protocol_type)
    return "the socket is not a datagram socket";
  if (error == boost::system::errc::connection_refused)
    return "nothing receives on this socket";
  if (error == boost::system::errc::permission_denied)
    return "not writable by this user";
  return error.message();
}

class SyslogSession : public std::enable_shared_from_this<SyslogSession> {
 public:
  SyslogSession(asio::any_io_executor executor, SyslogClientOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        backoff_(options_.backoff_initial, options_.backoff_max),
        wake_(executor_),
        pause_(executor_),
        udp_(executor_),
        unix_(executor_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  void start() {
    if (started_ || stopped_)
      return;
    started_ = true;
    asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
  }

  void stop() {
    if (stopped_)
      return;
    stopped_ = true;
    while (!queue_.empty()) {
      queue_.pop_front();
      count_drop();
    }
    wake_.cancel();
    pause_.cancel();
    close_sockets();
  }

  void detach() {
    options_.on_drop = nullptr;
    options_.on_change = nullptr;
  }

  void submit(SyslogSeverity severity, std::string message) {
    if (stopped_ || queue_.size() >= options_.max_queued) {
      count_drop();
      return;
    }
    std::string formatted = format_syslog_message(severity, std::chrono::system_clock::now(),
                                                  options_.identity, message);
    if (options_.target.transport == SyslogTransport::tcp)
      formatted = octet_counted(formatted);
    queue_.push_back(std::move(formatted));
    wake_.cancel();
  }

  std::uint64_t dropped() const { return dropped_; }
  std::size_t queued() const { return queue_.size(); }
  bool connected() const { return state_ == State::up; }

 private:
  enum class State { unknown, up, down };

  // The connection of the moment; the watcher of a TCP connection marks it
  // closed when the receiver ends it.
  struct TcpConnection {
    explicit TcpConnection(tcp::socket connected) : socket(std::move(connected)) {}
    tcp::socket socket;
    bool closed = false;
    std::string reason;
  };

  // Opens, sends until something fails, pauses, and again, until stopped.
  static asio::awaitable<void> run(std::shared_ptr<SyslogSession> self) {
    while (!self->stopped_) {
      const auto opened = std::chrono::steady_clock::now();
      std::string failure = co_await self->open_and_send();
      self->close_sockets();
      if (self->stopped_)
        break;
      self->report(State::down, failure);
      // Only a connection that lasted starts the pauses again: a receiver
      // that accepts and closes at once is tried less and less often.
      if (std::chrono::steady_clock::now() - opened >= self->options_.backoff_max)
        self->backoff_.succeeded();
      self->pause_.expires_after(self->backoff_.next_failure());
      co_await self->pause_.async_wait(NO_THROW);
    }
  }

  // Gives why the connection could not be made or ended.
  asio::awaitable<std::string> open_and_send() {
    switch (options_.target.transport) {
      case SyslogTransport::udp:
        if (auto failure = co_await open_udp())
          co_return *failure;
        report(State::up, {});
        co_return co_await send_udp();
      case SyslogTransport::unix_socket:
        if (auto failure = open_unix())
          co_return *failure;
        report(State::up, {});
        co_return co_await send_unix();
      case SyslogTransport::tcp:
        co_return co_await connect_and_write();
    }
    co_return "unknown transport";
  }

  asio::awaitable<std::optional<std::string>> open_udp() {
    udp::resolver resolver(executor_);
    const auto [resolve_error, found] = co_await resolver.async_resolve(
        options_.target.host, std::to_string(options_.target.port), NO_THROW);
    if (resolve_error)
      co_return "cannot resolve " + options_.target.host + ": " + resolve_error.message();
    if (found.empty())
      co_return "cannot resolve " + options_.target.host;
    udp_destination_ = found.begin()->endpoint();
    boost::system::error_code error;
    udp_.open(udp_destination_.protocol(), error);
    if (error)
      co_return socket_failure_text(error);
    co_return std::nullopt;
  }

  // Not connected: the kernel then keeps the ICMP errors of a receiver that
  // is down to itself. Were they reported, every other send would fail and
  // the next succeed, and the receiver would seem to come and go with each
  // record. UDP syslog has no answer; a record to a receiver that is down
  // is lost unseen, as with any UDP sender.
  asio::awaitable<std::string> send_udp() {
    while (!stopped_) {
      if (queue_.empty()) {
        co_await wake_.async_wait(NO_THROW);
        continue;
      }
      const std::string message = std::move(queue_.front());
      queue_.pop_front();
      const auto [error, sent] =
          co_await udp_.async_send_to(asio::buffer(message), udp_destination_, NO_THROW);
      if (!error) {
        report(State::up, {});
      } else if (!stopped_) {
        count_drop();
        // Too large a datagram is this record's fault, not the path's.
        if (error != asio::error::message_size)
          report(State::down, socket_failure_text(error));
      }
    }
    co_return "stopped";
  }

  std::optional<std::string> open_unix() {
    boost::system::error_code error;
    unix_.open(UnixDatagram(), error);
    if (!error)
      unix_.connect(UnixDatagram::endpoint(options_.target.path), error);
    if (error)
      return options_.target.path + ": " + socket_failure_text(error);
    return std::nullopt;
  }

  asio::awaitable<std::string> send_unix() {
    while (!stopped_) {
      if (queue_.empty()) {
        co_await wake_.async_wait(NO_THROW);
        continue;
      }
      const std::string message = std::move(queue_.front());
      queue_.pop_front();
      const auto [error, sent] = co_await unix_.async_send(asio::buffer(message), NO_THROW);
      if (error) {
        count_drop();
        co_return socket_failure_text(error);
      }
    }
    co_return "stopped";
  }

  asio::awaitable<std::string> connect_and_write() {
    std::shared_ptr<TcpConnection> connection;
    try {
      connection = std::make_shared<TcpConnection>(co_await connect_tcp(
          executor_, options_.target.host, options_.target.port, options_.connect_timeout));
    } catch (const ConnectAttemptError& error) {
      co_return error.what();
    }
    if (stopped_)
      co_return "stopped";
    tcp_ = connection;
    report(State::up, {});
    asio::co_spawn(executor_, watch_close(shared_from_this(), connection), asio::detached);
    std::string batch;
    while (!stopped_ && !connection->closed) {
      if (queue_.empty()) {
        co_await wake_.async_wait(NO_THROW);
        continue;
      }
      // One write in flight: what it holds left the queue, and is lost
      // with the connection if the write fails.
      batch.clear();
      std::size_t messages = 0;
      while (!queue_.empty() &&
             (messages == 0 || batch.size() + queue_.front().size() <= options_.max_batch_bytes)) {
        batch += queue_.front();
        queue_.pop_front();
        ++messages;
      }
      const auto [error, written] =
          co_await asio::async_write(connection->socket, asio::buffer(batch), NO_THROW);
      if (error) {
        for (std::size_t i = 0; i < messages; ++i)
          count_drop();
        co_return connection->closed ? connection->reason : socket_failure_text(error);
      }
    }
    co_return connection->closed ? connection->reason : "stopped";
  }

  // A receiver sends nothing on this connection: a read ends only when it
  // closes the connection or it breaks, and then the writer is woken.
  static asio::awaitable<void> watch_close(std::shared_ptr<SyslogSession> self,
                                           std::shared_ptr<TcpConnection> connection) {
    char ignored[512];
    for (;;) {
      const auto [error, read] =
          co_await connection->socket.async_read_some(asio::buffer(ignored), NO_THROW);
      if (!error)
        continue;
      if (!connection->closed) {
        connection->closed = true;
        connection->reason = error == asio::error::eof ? "the receiver closed the connection"
                                                       : socket_failure_text(error);
      }
      boost::system::error_code ignore;
      connection->socket.close(ignore);
      self->wake_.cancel();
      co_return;
    }
  }

  void close_sockets() {
    boost::system::error_code ignore;
    udp_.close(ignore);
    unix_.close(ignore);
    if (tcp_) {
      tcp_->closed = true;
      tcp_->socket.close(ignore);
      tcp_.reset();
    }
  }

  void report(State state, const std::string& reason) {
    if (state == state_)
      return;
    state_ = state;
    if (options_.on_change && !stopped_)
      options_.on_change(state == State::up, reason);
  }

  void count_drop() {
    ++dropped_;
    if (options_.on_drop)
      options_.on_drop();
  }

  asio::any_io_executor executor_;
  SyslogClientOptions options_;
  redis::ReconnectBackoff backoff_;
  // Expires never: cancelled to wake the sender when a message is queued.
  asio::steady_timer wake_;
  asio::steady_timer pause_;
  udp::socket udp_;
  udp::endpoint udp_destination_;
  UnixDatagram::socket unix_;
  std::shared_ptr<TcpConnection> tcp_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  State state_ = State::unknown;
  bool started_ = false;
  bool stopped_ = false;
};

SyslogClient::SyslogClient(asio::any_io_executor executor, SyslogClientOptions options)
    : session_(std::make_shared<SyslogSession>(std::move(executor), std::move(options))) {}

SyslogClient::~SyslogClient() {
  // The owner's callbacks may already be gone: nothing is told any more.
  session_->detach();
  session_->stop();
}

void SyslogClient::start() {
  session_->start();
}

void SyslogClient::stop() {
  session_->stop();
}

void SyslogClient::submit(SyslogSeverity severity, std::string message) {
  session_->submit(severity, std::move(message));
}

std::uint64_t SyslogClient::dropped() const {
  return session_->dropped();
}

std::size_t SyslogClient::queued() const {
  return session_->queued();
}

bool SyslogClient::connected() const {
  return session_->connected();
}

}  // namespace zolmar::platform::syslog
