#include "platform/redis/redis_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "platform/completion.hpp"
#include "platform/connect_tcp.hpp"
#include "platform/duration_text.hpp"
#include "platform/net/client_stream.hpp"
#include "platform/no_throw.hpp"
#include "platform/redis/failure_text.hpp"
#include "platform/redis/reconnect_backoff.hpp"
#include "platform/redis/redis_errors.hpp"
#include "platform/redis/resp_command.hpp"
#include "platform/redis/resp_reader.hpp"
#include "platform/redis/sentinel_connection.hpp"
#include "platform/redis/sentinel_master_choice.hpp"
#include "platform/run_within.hpp"

namespace zolmar::platform::redis {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// A command sent and its reply to come; its time runs from the sending.
struct PendingReply {
  explicit PendingReply(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}
  std::chrono::steady_clock::time_point deadline;
  Completion<RespValue> reply;
};

// One TCP (or TLS) connection and the commands waiting on it, oldest first.
struct RedisConnection {
  RedisConnection(tcp::socket socket, std::size_t max_reply_bytes)
      : stream(std::move(socket)), reader(max_reply_bytes) {}
  net::ClientStream stream;
  RespReader reader;
  std::deque<std::shared_ptr<PendingReply>> in_flight;
  std::string outgoing;
  bool writing = false;
  bool closed = false;
  // Completed with the reason once the connection has closed.
  Completion<std::string> ended;

  void close_socket() { stream.close(); }
};

class RedisSession : public std::enable_shared_from_this<RedisSession> {
 public:
  RedisSession(asio::any_io_executor executor, RedisClientOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        backoff_(options_.backoff_initial, options_.backoff_max),
        pause_(executor_),
        subscribe_backoff_(options_.backoff_initial, options_.backoff_max),
        subscribe_pause_(executor_) {
    if (const auto& sentinels = options_.endpoint.sentinels)
      choice_.emplace(sentinels->nodes.size());
  }

  void start() {
    if (state_ != State::idle)
      return;
    state_ = State::connecting;
    asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
    if (choice_)
      asio::co_spawn(executor_, follow_announcements(shared_from_this()), asio::detached);
  }

  void stop() {
    if (state_ == State::stopped)
      return;
    state_ = State::stopped;
    if (current_)
      close(current_, "the client was stopped");
    pause_.cancel();
    subscribe_pause_.cancel();
    if (subscriber_)
      subscriber_->close();
    attempt_->complete({});
  }

  bool connected() const { return state_ == State::connected && current_ && !current_->closed; }
  const RedisEndpoint& endpoint() const { return options_.endpoint; }
  const std::string& last_failure() const { return failure_; }
  std::string node() const { return connected() ? node_text(node_) : std::string(); }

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
    if (state_ == State::connecting && state != State::connecting)
      attempt_->complete({});
    // The last attempt's Completion is done and may go: its waiters keep
    // what they need.
    if (state == State::connecting && state_ != State::connecting)
      attempt_.emplace();
    state_ = state;
  }

  // A command that arrives while a connection is being made waits for it,
  // within its own time limit.
  awaitable<void> wait_for_attempt() {
    if (state_ != State::connecting)
      co_return;
    const auto ended = co_await attempt_->wait_for(options_.command_timeout);
    if (!ended)
      throw RedisError("no connection within " + seconds_text(options_.command_timeout));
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
        if (self->choice_ && self->choice_->announcement_waiting())
          self->close(connection, "the sentinels announced another master meanwhile");
        self->failure_ = co_await connection->ended.wait();
      } catch (...) {
        self->failure_ = describe_current_failure(self->options_.connect_timeout);
        if (self->current_)
          self->close(self->current_, self->failure_);
      }
      if (self->state_ == State::stopped)
        break;
      self->set_state(State::paused);
      self->report(false);
      auto pause = self->backoff_.next_failure();
      if (self->choice_)
        pause = self->choice_->failed(pause);
      self->pause_.expires_after(pause);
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
      options_.on_change(up, up ? node_text(node_) : failure_);
    } catch (...) {
      // Telling of it must not end the connection it tells of.
    }
  }

  // Connects, puts TLS in place and logs in; the connection becomes current_
  // as soon as it can carry the log-in commands.
  awaitable<void> establish() {
    current_.reset();
    const auto& endpoint = options_.endpoint;
    if (choice_)
      node_ = co_await find_master();
    else
      node_ = net::Authority{endpoint.host, endpoint.port};
    const std::string host = node_.host;
    auto socket =
        co_await connect_tcp(executor_, host, node_.port.value_or(0), options_.connect_timeout);
    auto connection =
        std::make_shared<RedisConnection>(std::move(socket), options_.max_reply_bytes);
    if (endpoint.tls) {
      if (!options_.tls_context)
        throw RedisError("no TLS settings for rediss");
      const auto ec = co_await run_within(options_.connect_timeout,
                                          connection->stream.start_tls(*options_.tls_context, host),
                                          [&connection] { connection->close_socket(); });
      if (!ec)
        throw RedisError("no TLS handshake within " + seconds_text(options_.connect_timeout));
      if (*ec)
        throw RedisError("TLS handshake failed: " + ec->message());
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
    // A node the sentinels name may have been demoted since: only a master
    // takes writes.
    if (choice_)
      login.push_back({"ROLE"});
    if (login.empty())
      login.push_back({"PING"});
    auto pending = send(connection, login);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto reply = co_await await_reply(connection, pending[i]);
      if (reply.is_error())
        throw RedisError(std::string(login[i][0] == "AUTH" ? "log-in refused: " : "refused: ") +
                         reply.text);
      if (login[i][0] == "ROLE") {
        const bool master = reply.type == RespValue::Type::array && !reply.elements.empty() &&
                            reply.elements[0].text == "master";
        if (!master)
          throw RedisError(node_text(node_) + " is not a master");
        choice_->connected(node_);
      }
    }
  }

  // The master the sentinels announced last if no attempt has tried it yet,
  // else the first answer of the sentinels asked in turn.
  awaitable<net::Authority> find_master() {
    if (auto announced = choice_->take_announced())
      co_return std::move(*announced);
    const auto& sentinels = *options_.endpoint.sentinels;
    std::string failures;
    for (const auto index : choice_->ask_order()) {
      const auto& sentinel = sentinels.nodes[index];
      std::string failure;
      try {
        auto master = co_await ask_master_address(executor_, sentinel, sentinels.password,
                                                  sentinels.master_name, options_.connect_timeout);
        if (master) {
          choice_->sentinel_answered(index);
          co_return std::move(*master);
        }
        failure = "does not know the master";
      } catch (const RedisError& error) {
        failure = error.what();
      }
      if (state_ == State::stopped)
        throw RedisError("the client was stopped");
      failures += (failures.empty() ? "" : "; ") + std::string("sentinel ") + node_text(sentinel) +
                  ": " + failure;
    }
    throw RedisError("no master known (" + failures + ")");
  }

  // Keeps a subscription to the sentinels' +switch-master on one sentinel
  // after another, so that a failover is followed as soon as it is
  // announced rather than at the next failure.
  static awaitable<void> follow_announcements(std::shared_ptr<RedisSession> self) {
    const auto& sentinels = *self->options_.endpoint.sentinels;
    std::size_t next = 0;
    // Losses in a row: the next sentinel is tried at once, since an
    // announcement missed meanwhile costs a failover's worth of logins; a
    // pause follows each round of them all. A subscription counts as
    // working, and starts the count again, once it has lasted a while, so a
    // sentinel that drops every subscriber cannot keep us busy.
    std::size_t lost = 0;
    while (self->state_ != State::stopped) {
      const auto& sentinel = sentinels.nodes[next];
      next = (next + 1) % sentinels.nodes.size();
      try {
        self->subscriber_ = co_await SentinelConnection::open(
            self->executor_, sentinel, sentinels.password, self->options_.connect_timeout);
        if (self->state_ == State::stopped)
          break;
        // Built apart: GCC 12 cannot keep an initializer list's array in a
        // coroutine frame.
        std::vector<std::string> subscribe = {"SUBSCRIBE", "+switch-master"};
        const auto reply = co_await self->subscriber_->command(std::move(subscribe),
                                                               self->options_.command_timeout);
        if (reply.is_error())
          throw RedisError("the sentinel answered " + reply.text);
        const auto subscribed = std::chrono::steady_clock::now();
        try {
          while (self->state_ != State::stopped)
            self->on_message(co_await self->subscriber_->next());
        } catch (const RedisError&) {
          if (std::chrono::steady_clock::now() - subscribed >= self->options_.backoff_max) {
            self->subscribe_backoff_.succeeded();
            lost = 0;
          }
          throw;
        }
      } catch (const RedisError&) {
        // The next sentinel takes over; the connection to the master does
        // not depend on this one.
      }
      if (self->subscriber_)
        self->subscriber_->close();
      self->subscriber_.reset();
      if (self->state_ == State::stopped)
        break;
      if (++lost % sentinels.nodes.size() != 0)
        continue;
      self->subscribe_pause_.expires_after(self->subscribe_backoff_.next_failure());
      co_await self->subscribe_pause_.async_wait(NO_THROW);
    }
  }

  // "message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>".
  void on_message(const RespValue& message) {
    if (message.type != RespValue::Type::array || message.elements.size() != 3 ||
        message.elements[0].text != "message")
      return;
    std::vector<std::string> words;
    std::string_view text = message.elements[2].text;
    while (!text.empty()) {
      const auto space = text.find(' ');
      words.emplace_back(text.substr(0, space));
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    if (words.size() != 5 || words[0] != options_.endpoint.sentinels->master_name)
      return;
    std::uint16_t port = 0;
    const auto [end, error] =
        std::from_chars(words[4].data(), words[4].data() + words[4].size(), port);
    if (error != std::errc() || end != words[4].data() + words[4].size() || port == 0)
      return;
    const net::Authority master{words[3], port};
    if (!choice_->announced(master))
      return;
    if (state_ == State::connected && current_)
      close(current_, "the sentinels moved the master to " + node_text(master));
    else if (state_ == State::paused)
      pause_.cancel();
  }

  std::vector<std::shared_ptr<PendingReply>> send(
      const std::shared_ptr<RedisConnection>& connection,
      const std::vector<std::vector<std::string>>& commands) {
    if (connection->in_flight.size() + commands.size() > options_.max_in_flight)
      throw RedisError("more than " + std::to_string(options_.max_in_flight) +
                       " commands in flight");
    std::vector<std::shared_ptr<PendingReply>> pending;
    const auto deadline = std::chrono::steady_clock::now() + options_.command_timeout;
    for (const auto& command : commands) {
      connection->outgoing += encode_command(command);
      auto one = std::make_shared<PendingReply>(deadline);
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
    auto reply = co_await pending->reply.wait_until(pending->deadline);
    if (reply)
      co_return std::move(*reply);
    // Replies come in order: without this one, none after it can be matched
    // either.
    const std::string reason = "no reply within " + seconds_text(options_.command_timeout);
    close(connection, reason);
    throw RedisError(reason);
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
      bool demoted = false;
      try {
        connection->reader.feed(std::string_view(chunk, count));
        while (auto reply = connection->reader.next()) {
          if (connection->in_flight.empty())
            throw RespProtocolError("a reply to no command");
          auto pending = std::move(connection->in_flight.front());
          connection->in_flight.pop_front();
          demoted = demoted || (reply->is_error() && reply->text.starts_with("READONLY"));
          pending->reply.complete(std::move(*reply));
        }
      } catch (const RespProtocolError& error) {
        self->close(connection, std::string("protocol error: ") + error.what());
      }
      // The node became a replica under us: the sentinels know the new
      // master.
      if (demoted && self->choice_)
        self->close(connection, "the node is no longer the master (READONLY)");
    }
  }

  // Ends a connection: every command waiting on it fails with `reason`.
  void close(const std::shared_ptr<RedisConnection>& connection, const std::string& reason) {
    if (connection->closed)
      return;
    connection->closed = true;
    connection->close_socket();
    auto in_flight = std::move(connection->in_flight);
    connection->in_flight.clear();
    const auto failure = std::make_exception_ptr(RedisError(reason));
    for (auto& pending : in_flight)
      pending->reply.fail(failure);
    connection->ended.complete(reason);
  }

  asio::any_io_executor executor_;
  RedisClientOptions options_;
  ReconnectBackoff backoff_;
  State state_ = State::idle;
  // Completes when the connection attempt under way ends, one way or another.
  std::optional<Completion<std::monostate>> attempt_{std::in_place};
  asio::steady_timer pause_;
  // With sentinels: which master, and the subscription to their news.
  std::optional<SentinelMasterChoice> choice_;
  ReconnectBackoff subscribe_backoff_;
  asio::steady_timer subscribe_pause_;
  std::shared_ptr<SentinelConnection> subscriber_;
  // The node of the current connection or attempt.
  net::Authority node_;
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

std::string RedisClient::node() const {
  return session_->node();
}

std::string RedisClient::last_failure() const {
  return session_->last_failure();
}

}  // namespace zolmar::platform::redis
