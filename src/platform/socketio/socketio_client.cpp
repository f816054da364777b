#include "platform/socketio/socketio_client.hpp"
#include "platform/no_throw.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/connect_via.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/socketio/engine_packet.hpp"
#include "platform/socketio/failure_reason.hpp"
#include "platform/socketio/session_stream.hpp"
#include "platform/socketio/socket_packet.hpp"
#include "platform/socketio/socketio_error.hpp"

namespace zolmar::platform::socketio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Longest HTTP body accepted for the long-polling handshake.
constexpr std::size_t HANDSHAKE_BODY_LIMIT = 1 << 20;
// How long a close may wait for the server before the socket is dropped.
constexpr std::chrono::seconds CLOSE_GRACE{2};

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets, for resolving and certificate checks
  std::uint16_t port = 0;
  std::string authority;  // as written in the URL, for the Host header
};

std::string lowercase(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Endpoint parse_url(const std::string& url) {
  const auto bad = [&](const std::string& why) {
    return SocketIOError("invalid Socket.IO URL '" + url + "': " + why);
  };
  Endpoint endpoint;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    throw bad("no scheme");
  const auto scheme = lowercase(url.substr(0, scheme_end));
  if (scheme == "https") {
    endpoint.tls = true;
  } else if (scheme != "http") {
    throw bad("scheme must be http or https");
  }
  std::string rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  endpoint.authority = rest.substr(0, authority_end);
  if (authority_end != std::string::npos && rest.substr(authority_end) != "/") {
    throw bad("a path, query or fragment is not supported");
  }
  const std::string& authority = endpoint.authority;
  if (authority.empty())
    throw bad("no host");
  if (authority.find('@') != std::string::npos)
    throw bad("user information is not supported");

  std::string port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos)
      throw bad("unterminated IPv6 address");
    endpoint.host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        throw bad("junk after IPv6 address");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos)
      port = authority.substr(colon + 1);
  }
  if (endpoint.host.empty())
    throw bad("no host");
  if (port.empty()) {
    endpoint.port = endpoint.tls ? 443 : 80;
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      throw bad("invalid port");
    }
    endpoint.port = static_cast<std::uint16_t>(std::stoul(port));
  }
  return endpoint;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string normalized_path(std::string path) {
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The TCP step of an opening: a socket connected to the service within
// `timeout`, directly or through the outbound proxy, or a SocketIOError
// saying why not.
awaitable<tcp::socket> connect_socket(asio::any_io_executor executor, const Endpoint& endpoint,
                                      const std::optional<net::OutboundProxy>& proxy,
                                      std::chrono::steady_clock::duration timeout) {
  // A little beyond the opening's own limit, which cancels this step: the
  // opening's time-out is the one reported.
  const auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                              std::chrono::milliseconds(1)) +
                     std::chrono::milliseconds(50);
  try {
    co_return co_await net::connect_via(std::move(executor), proxy, endpoint.host, endpoint.port,
                                        limit);
  } catch (const net::OutboundConnectError& error) {
    throw SocketIOError(error.what(), error.reason());
  }
}

SocketPacket packet_of(SocketPacketType type) {
  SocketPacket packet;
  packet.type = type;
  return packet;
}

// The refusal text of a CONNECT_ERROR: {"message": ...} or, from older
// servers, a bare string.
std::string connect_error_message(const nlohmann::json& data) {
  if (data.is_object() && data.contains("message") && data.at("message").is_string()) {
    return data.at("message").get<std::string>();
  }
  if (data.is_string())
    return data.get<std::string>();
  return data.dump();
}

class Session;

}  // namespace

// ---------------------------------------------------------------------------

struct SocketIOClient::Impl {
  Impl(asio::any_io_executor executor, SocketIOClientOptions opts, Diagnostics sink)
      : executor(std::move(executor)),
        options(std::move(opts)),
        endpoint(parse_url(options.url)),
        path(normalized_path(options.path)),
        diagnostics(std::move(sink)) {
    if (endpoint.tls && !options.tls_context) {
      throw SocketIOError("https Socket.IO URL '" + options.url + "' needs a TLS context");
    }
  }

  void connect(const std::shared_ptr<Impl>& self, ConnectHandler done);

  void diag(const std::string& line) {
    if (!diagnostics)
      return;
    try {
      diagnostics(line);
    } catch (...) {
      // A failing diagnostics sink must not take the connection down.
    }
  }

  void dispatch_event(const std::string& name, const nlohmann::json& args) {
    const auto it = handlers.find(name);
    if (it == handlers.end() || !it->second) {
      diag("no handler for event '" + name + "'");
      return;
    }
    // A copy: the handler may replace itself through on().
    const EventHandler handler = it->second;
    try {
      handler(args);
    } catch (...) {
      diag("handler for event '" + name + "' failed: " + describe(std::current_exception()));
    }
  }

  void notify_disconnect(const std::string& reason) {
    if (!disconnect_handler)
      return;
    const DisconnectHandler handler = disconnect_handler;
    try {
      handler(reason);
    } catch (...) {
      diag("disconnect handler failed: " + describe(std::current_exception()));
    }
  }

  // Completions run from the executor's queue, never inside the call that
  // ends the opening (a close, the destructor), so a completion may use the
  // client freely.
  void complete(const std::shared_ptr<Impl>& self, ConnectHandler done, std::exception_ptr error) {
    asio::post(executor, [self, done = std::move(done), error] {
      try {
        done(error);
      } catch (...) {
        self->diag("connect completion handler failed: " + describe(std::current_exception()));
      }
    });
  }

  // The client is gone: nothing of the user's may run from now on.
  void forget_user_callbacks() {
    handlers.clear();
    disconnect_handler = nullptr;
    diagnostics = nullptr;
  }

  const asio::any_io_executor executor;
  const SocketIOClientOptions options;
  const Endpoint endpoint;
  const std::string path;
  Diagnostics diagnostics;

  std::map<std::string, EventHandler, std::less<>> handlers;
  DisconnectHandler disconnect_handler;

  bool is_connected = false;
  std::shared_ptr<Session> current;
};

namespace {

// Completion of the session's coroutines: they handle the failures they
// expect, so anything else is reported rather than lost.
struct ReportFailure {
  std::shared_ptr<SocketIOClient::Impl> client;
  void operator()(const std::exception_ptr& failure) const {
    if (failure)
      client->diag("unexpected failure of the connection: " + describe(failure));
  }
};

// One Engine.IO session: opening, the open connection, and its closing. Runs
// entirely on the client's executor.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { opening, open, closing, closed };

  // `tls` null for a plain connection.
  Session(std::shared_ptr<SocketIOClient::Impl> client, asio::ssl::context* tls)
      : client_(std::move(client)),
        deadline_(client_->executor),
        heartbeat_(client_->executor),
        polling_(client_->executor, tls),
        ws_(client_->executor, tls) {}

  State state = State::opening;
  std::vector<SocketIOClient::ConnectHandler> waiters;

  void start() {
    auto self = this->shared_from_this();
    deadline_.expires_after(client_->options.connect_timeout);
    deadline_.async_wait([self](boost::system::error_code ec) {
      if (!ec && self->state == State::opening) {
        self->timed_out_ = true;
        self->abort_opening();
      }
    });
    asio::co_spawn(client_->executor, run(self),
                   asio::bind_cancellation_slot(opening_cancel_.slot(), ReportFailure{client_}));
  }

  // Queues one Engine.IO packet (its text form) for sending.
  void send(std::string text) {
    if (state != State::open) {
      client_->diag("packet dropped: the connection is not open");
      return;
    }
    outbox_.push_back(std::move(text));
    kick_writer();
  }

  // A close asked for by the user.
  void close() {
    if (state == State::opening) {
      state = State::closed;
      abort_opening();
      fail_waiters(std::make_exception_ptr(
          SocketIOError("Socket.IO connection closed while it was being opened")));
    } else if (state == State::open) {
      client_->diag("closing the connection");
      leave_open_state();
      outbox_.push_back("4" + encode_socket_packet(packet_of(SocketPacketType::disconnect)));
      begin_close();
    }
  }

 private:
  // --- opening ---------------------------------------------------------------

  using Self = std::shared_ptr<Session>;

  awaitable<void> run(Self self) {
    std::exception_ptr failure;
    try {
      co_await open();
    } catch (...) {
      failure = std::current_exception();
    }
    deadline_.cancel();
    if (state != State::opening)
      co_return;  // closed by the user meanwhile
    // A step that gave up on its own time limit, which ends with ours.
    if (failure && deadline_.expiry() <= std::chrono::steady_clock::now())
      timed_out_ = true;

    if (failure) {
      state = State::closed;
      abort_io();
      const std::string why =
          timed_out_ ? "timed out after " +
                           std::to_string(client_->options.connect_timeout.count()) + " ms"
                     : describe(failure);
      // The time limit aborts whatever step was under way; the step's own
      // error then says only that it was cancelled.
      const auto reason = timed_out_ ? TransportFailure::unreachable : failure_reason(failure);
      client_->diag("opening failed (" + std::string(to_string(reason)) + "): " + why);
      fail_waiters(std::make_exception_ptr(SocketIOError(
          "cannot open Socket.IO connection to " + client_->options.url + ": " + why, reason)));
      co_return;
    }

    state = State::open;
    client_->is_connected = true;
    client_->diag("connected");
    reset_heartbeat();
    asio::co_spawn(client_->executor, heartbeat_loop(self), ReportFailure{client_});
    auto waiters = std::move(this->waiters);
    this->waiters.clear();
    for (auto& done : waiters)
      client_->complete(client_, std::move(done), nullptr);
    co_await read_loop();
  }

  awaitable<void> open() {
    co_await polling_handshake();
    co_await upgrade();
    co_await connect_namespace();
  }

  // A connected socket for `stream`, then its TLS handshake when the URL asks for one.
  awaitable<void> open_stream(SessionStream& stream) {
    const auto& endpoint = client_->endpoint;
    stream.attach(co_await connect_socket(client_->executor, endpoint, client_->options.proxy,
                                          deadline_.expiry() - std::chrono::steady_clock::now()));
    if (auto* tls = stream.tls()) {
      try {
        net::prepare_tls_client(*tls, endpoint.host);
      } catch (const boost::system::system_error& error) {
        throw SocketIOError("cannot set up TLS for " + endpoint.host + ": " + error.what(),
                            TransportFailure::local_resource);
      }
      auto [handshake_error] =
          co_await tls->async_handshake(asio::ssl::stream_base::client, NO_THROW);
      check(handshake_error, "TLS handshake with " + endpoint.authority);
    }
  }

  static void check(const boost::system::error_code& ec, const std::string& what) {
    if (ec)
      throw SocketIOError(what + ": " + ec.message(), classify_session_error(ec));
  }

  std::string target(std::string_view transport, bool with_sid) const {
    std::string target = client_->path + "/?EIO=4&transport=" + std::string(transport);
    if (with_sid)
      target += "&sid=" + percent_encode(handshake_.sid);
    for (const auto& [name, value] : client_->options.query) {
      target += "&" + percent_encode(name) + "=" + percent_encode(value);
    }
    return target;
  }

  // GET <path>/?EIO=4&transport=polling: the server answers with the open packet.
  awaitable<void> polling_handshake() {
    co_await open_stream(polling_);
    http::request<http::empty_body> request{http::verb::get, target("polling", false), 11};
    request.set(http::field::host, client_->endpoint.authority);
    for (const auto& [name, value] : client_->options.headers)
      request.set(name, value);
    auto [write_error, written] = co_await http::async_write(polling_, request, NO_THROW);
    check(write_error, "sending the handshake");

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(HANDSHAKE_BODY_LIMIT);
    auto [read_error, read] = co_await http::async_read(polling_, buffer, parser, NO_THROW);
    polling_.close();
    check(read_error, "reading the handshake answer");

    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
      throw SocketIOError("handshake answered HTTP " + std::to_string(response.result_int()) +
                          ": " + response.body().substr(0, 200));
    }
    for (auto [it, end] = response.equal_range(http::field::set_cookie); it != end; ++it) {
      const auto value = it->value();
      if (!cookies_.empty())
        cookies_ += "; ";
      cookies_ += std::string(value.substr(0, value.find(';')));
    }
    const auto packets = decode_payload(response.body());
    if (packets.front().type != EnginePacketType::open) {
      throw SocketIOError("handshake answer is not an open packet");
    }
    handshake_ = parse_open_handshake(packets.front().data);
    client_->diag("handshake done: pingInterval " +
                  std::to_string(handshake_.ping_interval.count()) + " ms, pingTimeout " +
                  std::to_string(handshake_.ping_timeout.count()) + " ms");
    if (std::find(handshake_.upgrades.begin(), handshake_.upgrades.end(), "websocket") ==
        handshake_.upgrades.end()) {
      throw SocketIOError("the server offers no WebSocket upgrade");
    }
  }

  // WebSocket on the same session: probe, then switch over with "5".
  awaitable<void> upgrade() {
    co_await open_stream(ws_.next_layer());
    ws_.set_option(websocket::stream_base::decorator(
        [headers = client_->options.headers, cookies = cookies_](websocket::request_type& request) {
          for (const auto& [name, value] : headers)
            request.set(name, value);
          if (!cookies.empty())
            request.set(http::field::cookie, cookies);
        }));
    ws_.read_message_max(std::clamp<std::size_t>(handshake_.max_payload, 64 * 1024, 16 << 20));
    auto [handshake_error] = co_await ws_.async_handshake(client_->endpoint.authority,
                                                          target("websocket", true), NO_THROW);
    check(handshake_error, "WebSocket upgrade");
    ws_.text(true);

    co_await write_now("2probe");
    if (const auto answer = co_await read_text(); answer != "3probe") {
      throw SocketIOError("unexpected answer to the upgrade probe");
    }
    co_await write_now("5");
    client_->diag("upgraded to WebSocket");
  }

  // CONNECT to the default namespace; open once the server answers "40{...}".
  awaitable<void> connect_namespace() {
    SocketPacket connect = packet_of(SocketPacketType::connect);
    if (client_->options.auth)
      connect.data = *client_->options.auth;
    co_await write_now("4" + encode_socket_packet(connect));
    for (;;) {
      const auto packet = decode_engine_packet(co_await read_text());
      if (packet.type == EnginePacketType::ping) {
        co_await write_now("3");
      } else if (packet.type == EnginePacketType::close) {
        throw SocketIOError("the server closed the session");
      } else if (packet.type == EnginePacketType::message) {
        const auto reply = decode_socket_packet(packet.data);
        if (reply.nsp != "/")
          continue;
        if (reply.type == SocketPacketType::connect)
          co_return;
        if (reply.type == SocketPacketType::connect_error) {
          throw SocketIOError("namespace connect refused: " + connect_error_message(reply.data));
        }
      }
    }
  }

  awaitable<void> write_now(std::string text) {
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text), NO_THROW);
    check(ec, "sending");
  }

  // The next text message; binary frames (attachments we do not use) are skipped.
  awaitable<std::string> read_text() {
    for (;;) {
      buffer_.clear();
      auto [ec, size] = co_await ws_.async_read(buffer_, NO_THROW);
      check(ec, "receiving");
      if (ws_.got_text())
        co_return beast::buffers_to_string(buffer_.data());
    }
  }

  void fail_waiters(std::exception_ptr error) {
    auto waiters = std::move(this->waiters);
    this->waiters.clear();
    for (auto& done : waiters)
      client_->complete(client_, std::move(done), error);
  }

  // --- open connection -------------------------------------------------------

  awaitable<void> read_loop() {
    for (;;) {
      buffer_.clear();
      auto [ec, size] = co_await ws_.async_read(buffer_, NO_THROW);
      if (ec) {
        lose(
            ec == websocket::error::closed ? "transport close" : "transport error: " + ec.message(),
            false);
        co_return;
      }
      if (state != State::open)
        continue;  // draining until the close completes
      if (!ws_.got_text())
        continue;
      handle_text(beast::buffers_to_string(buffer_.data()));
    }
  }

  void handle_text(const std::string& text) {
    EnginePacket packet;
    try {
      packet = decode_engine_packet(text);
    } catch (const PacketError& error) {
      client_->diag(std::string("ignored packet: ") + error.what());
      return;
    }
    switch (packet.type) {
      case EnginePacketType::ping:
        reset_heartbeat();
        send("3");
        break;
      case EnginePacketType::close:
        lose("transport close", false);
        break;
      case EnginePacketType::message:
        handle_message(packet.data);
        break;
      default:
        break;
    }
  }

  void handle_message(const std::string& text) {
    SocketPacket packet;
    try {
      packet = decode_socket_packet(text);
    } catch (const PacketError& error) {
      client_->diag(std::string("ignored packet: ") + error.what());
      return;
    }
    if (packet.nsp != "/")
      return;
    switch (packet.type) {
      case SocketPacketType::event: {
        const std::string name = packet.data.front().get<std::string>();
        nlohmann::json args(packet.data.begin() + 1, packet.data.end());
        if (!args.is_array())
          args = nlohmann::json::array();
        if (packet.ack_id) {
          SocketPacket ack = packet_of(SocketPacketType::ack);
          ack.ack_id = packet.ack_id;
          ack.data = nlohmann::json::array();
          send("4" + encode_socket_packet(ack));
        }
        client_->diag("event '" + name + "' received");
        client_->dispatch_event(name, args);
        break;
      }
      case SocketPacketType::disconnect:
        lose("io server disconnect", true);
        break;
      case SocketPacketType::connect_error:
        lose("namespace connect error", true);
        break;
      case SocketPacketType::binary_event:
      case SocketPacketType::binary_ack:
        client_->diag("ignored binary packet");
        break;
      default:
        break;
    }
  }

  void reset_heartbeat() {
    heartbeat_.expires_after(handshake_.ping_interval + handshake_.ping_timeout);
  }

  // No ping from the server within pingInterval + pingTimeout: the link is dead.
  awaitable<void> heartbeat_loop(Self) {
    while (state == State::open) {
      co_await heartbeat_.async_wait(NO_THROW);
      if (state != State::open)
        co_return;
      if (heartbeat_.expiry() <= std::chrono::steady_clock::now()) {
        lose("ping timeout", false);
        co_return;
      }
    }
  }

  void leave_open_state() {
    state = State::closing;
    client_->is_connected = false;
    heartbeat_.cancel();
  }

  // The connection ended without the user asking. `graceful` closes the
  // WebSocket properly (the server is still there); otherwise it is dropped.
  void lose(const std::string& reason, bool graceful) {
    if (state != State::open) {
      if (!graceful)
        abort_io();
      return;
    }
    client_->diag("connection lost: " + reason);
    leave_open_state();
    if (graceful) {
      begin_close();
    } else {
      state = State::closed;
      outbox_.clear();
      abort_io();
    }
    client_->notify_disconnect(reason);
  }

  void begin_close() {
    close_after_flush_ = true;
    kick_writer();
  }

  void kick_writer() {
    if (writing_)
      return;
    writing_ = true;
    asio::co_spawn(client_->executor, write_loop(this->shared_from_this()), ReportFailure{client_});
  }

  // The single writer: sends the queued packets in order, then the WebSocket
  // close when one is due.
  awaitable<void> write_loop(Self self) {
    while (!outbox_.empty() && state != State::closed) {
      auto [ec, size] = co_await ws_.async_write(asio::buffer(outbox_.front()), NO_THROW);
      if (ec) {
        writing_ = false;
        lose("transport error: " + ec.message(), false);
        co_return;
      }
      outbox_.pop_front();
    }
    if (close_after_flush_ && state == State::closing) {
      close_after_flush_ = false;
      deadline_.expires_after(CLOSE_GRACE);
      deadline_.async_wait([self](boost::system::error_code ec) {
        if (!ec)
          self->abort_io();
      });
      co_await ws_.async_close(websocket::close_code::normal, NO_THROW);
      deadline_.cancel();
      state = State::closed;
      abort_io();
      client_->diag("connection closed");
    }
    writing_ = false;
  }

  // Ends the opening at whatever step it is: the TCP step's own objects
  // answer only to cancellation, the session's sockets to being closed.
  void abort_opening() {
    opening_cancel_.emit(asio::cancellation_type::terminal);
    abort_io();
  }

  // Drops every socket of the session; pending operations complete with errors.
  void abort_io() {
    heartbeat_.cancel();
    polling_.close();
    ws_.next_layer().close();
  }

  const std::shared_ptr<SocketIOClient::Impl> client_;
  asio::cancellation_signal opening_cancel_;
  asio::steady_timer deadline_;
  asio::steady_timer heartbeat_;
  SessionStream polling_;
  websocket::stream<SessionStream> ws_;
  beast::flat_buffer buffer_;
  OpenHandshake handshake_;
  std::string cookies_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool close_after_flush_ = false;
  bool timed_out_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

void SocketIOClient::Impl::connect(const std::shared_ptr<Impl>& self, ConnectHandler done) {
  if (current && current->state == Session::State::open) {
    complete(self, std::move(done), nullptr);
    return;
  }
  if (current && current->state == Session::State::opening) {
    current->waiters.push_back(std::move(done));
    return;
  }
  std::shared_ptr<Session> session;
  bool waiting_in_session = false;
  try {
    session = std::make_shared<Session>(self, endpoint.tls ? options.tls_context.get() : nullptr);
    session->waiters.push_back(std::move(done));
    waiting_in_session = true;
    current = session;
    diag("opening a connection to " + options.url);
    session->start();
  } catch (...) {
    // Memory, or the TLS state of the session, could not be had.
    const auto failure = std::current_exception();
    const auto reason = failure_reason(failure);
    const std::string why = describe(failure);
    std::vector<ConnectHandler> waiting;
    if (session) {
      session->state = Session::State::closed;
      waiting = std::move(session->waiters);
      if (current == session)
        current.reset();
    }
    if (!waiting_in_session)
      waiting.push_back(std::move(done));
    diag("opening failed (" + std::string(to_string(reason)) + "): " + why);
    const auto error = std::make_exception_ptr(
        SocketIOError("cannot open Socket.IO connection to " + options.url + ": " + why, reason));
    for (auto& waiter : waiting)
      complete(self, std::move(waiter), error);
  }
}

// ---------------------------------------------------------------------------

SocketIOClient::SocketIOClient(boost::asio::any_io_executor executor, SocketIOClientOptions options,
                               Diagnostics diagnostics)
    : executor_(executor) {
  try {
    impl_ = std::make_shared<Impl>(std::move(executor), std::move(options), std::move(diagnostics));
  } catch (const SocketIOError&) {
    throw;
  } catch (...) {
    const auto failure = std::current_exception();
    throw SocketIOError("cannot set up the Socket.IO client: " + describe(failure),
                        failure_reason(failure));
  }
}

// A session still closing keeps the state it needs alive by itself; only the
// user's callbacks must not outlive the client.
SocketIOClient::~SocketIOClient() {
  impl_->forget_user_callbacks();
  if (impl_->current)
    impl_->current->close();
  impl_->current.reset();
}

void SocketIOClient::on(std::string event, EventHandler handler) {
  impl_->handlers[std::move(event)] = std::move(handler);
}

void SocketIOClient::on_disconnect(DisconnectHandler handler) {
  impl_->disconnect_handler = std::move(handler);
}

void SocketIOClient::connect(ConnectHandler done) {
  impl_->connect(impl_, std::move(done));
}

bool SocketIOClient::connected() const noexcept {
  return impl_->is_connected;
}

void SocketIOClient::emit(std::string_view event, const nlohmann::json& args) {
  auto text = "4" + encode_socket_packet(make_event(event, args));
  if (!impl_->is_connected || !impl_->current)
    throw SocketIOError("no open Socket.IO connection");
  impl_->current->send(std::move(text));
}

void SocketIOClient::close() {
  if (impl_->current)
    impl_->current->close();
}

}  // namespace zolmar::platform::socketio
