#include "platform/redis/redis_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "platform/connect_tcp.hpp"
#include "platform/duration_text.hpp"
#include "platform/net/client_stream.hpp"
#include "platform/no_throw.hpp"
#include "platform/redis/reconnect_backoff.hpp"
#include "platform/redis/redis_errors.hpp"
#include "platform/redis/resp_command.hpp"
#include "platform/redis/resp_reader.hpp"
#include "platform/run_within.hpp"

namespace zolmar::platform::redis {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

std::string lower_first(std::string text) {
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The reason of a failed connection attempt, short and without the address
// (the log line names the store already).
std::string describe_current_failure(std::chrono::milliseconds connect_timeout) {
  try {
    throw;
  } catch (const ConnectAttemptError& error) {
    if (error.reason() == ConnectFailure::loop_timeout)
      return "no connection within " + seconds_text(connect_timeout);
    if (error.code())
      return lower_first(error.code().message());
    return lower_first(error.what());
  } catch (const RedisError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return lower_first(error.what());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

struct PendingReply {
  explicit PendingReply(asio::any_io_executor executor) : signal(executor) {}
  asio::steady_timer signal;
  bool done = false;
  std::optional<RespValue> reply;
  std::string failure;
};

// One TCP (or TLS) connection and the commands waiting on it, oldest first.
struct RedisConnection {
  RedisConnection(tcp::socket socket, std::size_t max_reply_bytes)
      : stream(std::move(socket)), reader(max_reply_bytes), closed_signal(stream.get_executor()) {
    closed_signal.expires_at(asio::steady_timer::time_point::max());
  }
  net::ClientStream stream;
  RespReader reader;
  std::deque<std::shared_ptr<PendingReply>> in_flight;
  std::string outgoing;
  bool writing = false;
  bool closed = false;
  std::string close_reason;
  asio::steady_timer closed_signal;

  void close_socket() { stream.close(); }
};

class RedisSession : public std::enable_shared_from_this<RedisSession> {
 public:
  RedisSession(asio::any_io_executor executor, RedisClientOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        backoff_(options_.backoff_initial, options_.backoff_max),
        state_signal_(executor_),
        pause_(executor_) {
    state_signal_.expires_at(asio::steady_timer::time_point::max());
  }

  void start() {
    if (state_ != State::idle)
      return;
    state_ = State::connecting;
    asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
  }

  void stop() {
    if (state_ == State::stopped)
      return;
    state_ = State::stopped;
    if (current_)
      close(current_, "the client was stopped");
    pause_.cancel();
    state_signal_.cancel();
  }

  bool connected() const { return state_ == State::connected && current_ && !current_->closed; }
  const RedisEndpoint& endpoint() const { return options_.endpoint; }
  const std::string& last_failure() const { return failure_; }

  awaitable<std::vector<RespValue>> pipeline(std::vector<std::vector<std::string>> commands) {
    auto self = shared_from_this();
    co_await wait_for_attempt();
    if (!connected())
      throw RedisError(failure_.empty() ? std::string("not connected") : failure_);
    auto connection = current_;
    auto pending = send(connection, commands);
    std::vector<RespValue> replies;
    replies.reserve(pending.size());
    for (auto& one : pending)
      replies.push_back(co_await await_reply(connection, one));
    co_return replies;
  }

 private:
  enum class State { idle, connecting, connected, paused, stopped };

  void set_state(State state) {
    if (state_ == State::stopped)
      return;
    state_ = state;
    state_signal_.cancel();
  }

  // A command that arrives while a connection is being made waits for it,
  // within its own time limit.
  awaitable<void> wait_for_attempt() {
    using namespace asio::experimental::awaitable_operators;
    if (state_ != State::connecting)
      co_return;
    asio::steady_timer limit(executor_);
    limit.expires_after(options_.command_timeout);
    while (state_ == State::connecting) {
      auto outcome = co_await (state_signal_.async_wait(NO_THROW) || limit.async_wait(NO_THROW));
      if (outcome.index() == 1 && state_ == State::connecting)
        throw RedisError("no connection within " + seconds_text(options_.command_timeout));
    }
  }

  static awaitable<void> run(std::shared_ptr<RedisSession> self) {
    while (self->state_ != State::stopped) {
      self->set_state(State::connecting);
      try {
        co_await self->establish();
        if (self->state_ == State::stopped)
          break;
        self->backoff_.succeeded();
        self->set_state(State::connected);
        self->report(true);
        auto connection = self->current_;
        while (!connection->closed)
          co_await connection->closed_signal.async_wait(NO_THROW);
        self->failure_ = connection->close_reason;
      } catch (...) {
        self->failure_ = describe_current_failure(self->options_.connect_timeout);
        if (self->current_)
          self->close(self->current_, self->failure_);
      }
      if (self->state_ == State::stopped)
        break;
      self->set_state(State::paused);
      self->report(false);
      self->pause_.expires_after(self->backoff_.next_failure());
      co_await self->pause_.async_wait(NO_THROW);
    }
  }

  // Tells of changes only: a store that stays down is reported once.
  void report(bool up) {
    if (reported_up_ == up)
      return;
    reported_up_ = up;
    if (!options_.on_change)
      return;
    try {
      options_.on_change(up, up ? std::string() : failure_);
    } catch (...) {
      // Telling of it must not end the connection it tells of.
    }
  }

  // Connects, puts TLS in place and logs in; the connection becomes current_
  // as soon as it can carry the log-in commands.
  awaitable<void> establish() {
    current_.reset();
    const auto& endpoint = options_.endpoint;
    auto socket =
        co_await connect_tcp(executor_, endpoint.host, endpoint.port, options_.connect_timeout);
    auto connection =
        std::make_shared<RedisConnection>(std::move(socket), options_.max_reply_bytes);
    if (endpoint.tls) {
      if (!options_.tls_context)
        throw RedisError("no TLS settings for rediss");
      boost::system::error_code ec;
      auto handshake = [](RedisConnection& connection, const RedisEndpoint& endpoint,
                          asio::ssl::context& context,
                          boost::system::error_code& ec) -> awaitable<void> {
        ec = co_await connection.stream.start_tls(context, endpoint.host);
      }(*connection, endpoint, *options_.tls_context, ec);
      std::function<void()> abandon = [&connection] { connection->close_socket(); };
      const bool in_time =
          co_await run_within(options_.connect_timeout, std::move(handshake), std::move(abandon));
      if (!in_time)
        throw RedisError("no TLS handshake within " + seconds_text(options_.connect_timeout));
      if (ec)
        throw RedisError("TLS handshake failed: " + ec.message());
    }
    current_ = connection;
    asio::co_spawn(executor_, read_loop(shared_from_this(), connection), asio::detached);
    std::vector<std::vector<std::string>> login;
    if (!endpoint.password.empty()) {
      if (endpoint.username.empty())
        login.push_back({"AUTH", endpoint.password});
      else
        login.push_back({"AUTH", endpoint.username, endpoint.password});
    }
    if (endpoint.db != 0)
      login.push_back({"SELECT", std::to_string(endpoint.db)});
    if (login.empty())
      login.push_back({"PING"});
    auto pending = send(connection, login);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto reply = co_await await_reply(connection, pending[i]);
      if (reply.is_error())
        throw RedisError(std::string(login[i][0] == "AUTH" ? "log-in refused: " : "refused: ") +
                         reply.text);
    }
  }

  std::vector<std::shared_ptr<PendingReply>> send(
      const std::shared_ptr<RedisConnection>& connection,
      const std::vector<std::vector<std::string>>& commands) {
    if (connection->in_flight.size() + commands.size() > options_.max_in_flight)
      throw RedisError("more than " + std::to_string(options_.max_in_flight) +
                       " commands in flight");
    std::vector<std::shared_ptr<PendingReply>> pending;
    for (const auto& command : commands) {
      connection->outgoing += encode_command(command);
      auto one = std::make_shared<PendingReply>(executor_);
      one->signal.expires_after(options_.command_timeout);
      connection->in_flight.push_back(one);
      pending.push_back(std::move(one));
    }
    if (!connection->writing) {
      connection->writing = true;
      asio::co_spawn(executor_, write_loop(shared_from_this(), connection), asio::detached);
    }
    return pending;
  }

  awaitable<RespValue> await_reply(std::shared_ptr<RedisConnection> connection,
                                   std::shared_ptr<PendingReply> pending) {
    while (!pending->done) {
      auto [ec] = co_await pending->signal.async_wait(NO_THROW);
      if (!ec && !pending->done) {
        // Replies come in order: without this one, none after it can be
        // matched either.
        close(connection, "no reply within " + seconds_text(options_.command_timeout));
      }
    }
    if (!pending->reply)
      throw RedisError(pending->failure);
    co_return std::move(*pending->reply);
  }

  static awaitable<void> write_loop(std::shared_ptr<RedisSession> self,
                                    std::shared_ptr<RedisConnection> connection) {
    while (!connection->outgoing.empty() && !connection->closed) {
      std::string chunk;
      chunk.swap(connection->outgoing);
      auto [ec, written] = co_await connection->stream.write(asio::buffer(chunk));
      if (ec) {
        self->close(connection, "sending failed: " + lower_first(ec.message()));
        break;
      }
    }
    connection->writing = false;
  }

  static awaitable<void> read_loop(std::shared_ptr<RedisSession> self,
                                   std::shared_ptr<RedisConnection> connection) {
    char chunk[16 * 1024];
    while (!connection->closed) {
      auto [ec, count] = co_await connection->stream.read_some(asio::buffer(chunk));
      if (ec) {
        self->close(connection, ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                    ? std::string("the store closed the connection")
                                    : lower_first(ec.message()));
        break;
      }
      try {
        connection->reader.feed(std::string_view(chunk, count));
        while (auto reply = connection->reader.next()) {
          if (connection->in_flight.empty())
            throw RespProtocolError("a reply to no command");
          auto pending = std::move(connection->in_flight.front());
          connection->in_flight.pop_front();
          pending->reply = std::move(*reply);
          pending->done = true;
          pending->signal.cancel();
        }
      } catch (const RespProtocolError& error) {
        self->close(connection, std::string("protocol error: ") + error.what());
      }
    }
  }

  // Ends a connection: every command waiting on it fails with `reason`.
  void close(const std::shared_ptr<RedisConnection>& connection, const std::string& reason) {
    if (connection->closed)
      return;
    connection->closed = true;
    connection->close_reason = reason;
    connection->close_socket();
    auto in_flight = std::move(connection->in_flight);
    connection->in_flight.clear();
    for (auto& pending : in_flight) {
      pending->failure = reason;
      pending->done = true;
      pending->signal.cancel();
    }
    connection->closed_signal.cancel();
  }

  asio::any_io_executor executor_;
  RedisClientOptions options_;
  ReconnectBackoff backoff_;
  State state_ = State::idle;
  asio::steady_timer state_signal_;
  asio::steady_timer pause_;
  std::shared_ptr<RedisConnection> current_;
  std::string failure_;
  std::optional<bool> reported_up_;
};

RedisClient::RedisClient(asio::any_io_executor executor, RedisClientOptions options)
    : session_(std::make_shared<RedisSession>(std::move(executor), std::move(options))) {}

RedisClient::~RedisClient() {
  session_->stop();
}

void RedisClient::start() {
  session_->start();
}

void RedisClient::stop() {
  session_->stop();
}

awaitable<RespValue> RedisClient::command(std::vector<std::string> arguments) {
  std::vector<std::vector<std::string>> one;
  one.push_back(std::move(arguments));
  auto replies = co_await session_->pipeline(std::move(one));
  co_return std::move(replies.front());
}

awaitable<std::vector<RespValue>> RedisClient::pipeline(
    std::vector<std::vector<std::string>> commands) {
  co_return co_await session_->pipeline(std::move(commands));
}

bool RedisClient::connected() const {
  return session_->connected();
}

const RedisEndpoint& RedisClient::endpoint() const {
  return session_->endpoint();
}

std::string RedisClient::last_failure() const {
  return session_->last_failure();
}

}  // namespace zolmar::platform::redis
