/*
 * Carries one connection from opening to close in coroutines on the client's executor. run() takes
 * the opening through its steps under one deadline, then starts the heartbeat and goes on as the
 * read loop, while a write loop started on demand drains outbox_. They coordinate through `state`,
 * which moves from opening to open, closing and closed and may change while a coroutine is
 * suspended, so the loops test it again after waiting. The session must be owned by a shared_ptr
 * before start(), because the coroutines hold it through shared_from_this().
 */
#include "platform/socketio/socketio_session.hpp"
#include "platform/no_throw.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

#include "platform/net/connect_via.hpp"
#include "platform/run_within.hpp"
#include "platform/socketio/failure_reason.hpp"
#include "platform/socketio/socket_packet.hpp"
#include "platform/socketio/socketio_client_impl.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "platform/socketio/socketio_url.hpp"
#include "platform/text/percent_encoding.hpp"

namespace zolmar::platform::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Longest HTTP body accepted for the long-polling handshake.
constexpr std::size_t HANDSHAKE_BODY_LIMIT = 1 << 20;
// How long a close may wait for the server before the socket is dropped.
constexpr std::chrono::seconds CLOSE_GRACE{2};

// The TCP step of an opening: a socket connected to the service by the
// opening's `deadline`, directly or through the outbound proxy, or a
// SocketIOError saying why not.
awaitable<tcp::socket> connect_socket(asio::any_io_executor executor,
                                      const SocketIOEndpoint& endpoint,
                                      const std::optional<net::OutboundProxy>& proxy,
                                      std::chrono::steady_clock::time_point deadline) {
  // Rounded up, never down: this step may not give up before the opening's
  // deadline, so its time-out always comes at or after that deadline and is
  // reported as the opening's own (see run()).
  const auto limit = std::max(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(1));
  try {
    // The await has to stay inside the try: a failure is thrown when the coroutine resumes here,
    // not when the operation is created.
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
  // Any other shape is shown as its JSON text, so {"code":1} appears as it is and a missing
  // payload as "null".
  return data.dump();
}

// Completion of the session's coroutines: they handle the failures they
// expect, so anything else is reported rather than lost.
struct ReportFailure {
  // Shared ownership keeps the diagnostics entry point alive even if the client object goes away
  // before the coroutine ends.
  std::shared_ptr<SocketIOClient::Impl> client;
  void operator()(const std::exception_ptr& failure) const {
    if (failure)
      client->diag("unexpected failure of the connection: " + describe(failure));
  }
};

}  // namespace

// The timer and both streams read their executor through client_, so client_ must be declared
// before them in the class; members are initialised in declaration order.
SocketIOSession::SocketIOSession(std::shared_ptr<SocketIOClient::Impl> client)
    : client_(std::move(client)),
      heartbeat_(client_->executor),
      polling_(client_->executor),
      ws_(client_->executor) {}

void SocketIOSession::start() {
  // A fixed point in time rather than a limit per step: with 10000 ms allowed and 3000 spent on
  // polling, the upgrade and namespace connect share the remaining 7000.
  opening_deadline_ = std::chrono::steady_clock::now() + client_->options.connect_timeout;
  // Binding the slot lets abort_opening() cancel the coroutine at whatever operation it is waiting
  // on.
  asio::co_spawn(client_->executor, run(this->shared_from_this()),
                 asio::bind_cancellation_slot(opening_cancel_.slot(), ReportFailure{client_}));
}

// Queues text for the writer. Text offered in any state but open is dropped with a diagnostics
// line instead of an exception, so internal callers such as the ping answer need no check of their
// own.
void SocketIOSession::send(std::string text) {
  if (state != State::open) {
    client_->diag("packet dropped: the connection is not open");
    return;
  }
  outbox_.push_back(std::move(text));
  kick_writer();
}

void SocketIOSession::close() {
  if (state == State::opening) {
    // Set before the abort, so that run(), resuming with the cancellation error, sees the opening
    // is already settled and returns without reporting it again.
    state = State::closed;
    abort_opening();
    fail_waiters(std::make_exception_ptr(
        SocketIOError("Socket.IO connection closed while it was being opened")));
  } else if (state == State::open) {
    client_->diag("closing the connection");
    leave_open_state();
    // Pushed straight into the queue because send() drops text once the state is closing. It lands
    // behind packets queued earlier, so those go out first.
    outbox_.push_back("4" + encode_socket_packet(packet_of(SocketPacketType::disconnect)));
    begin_close();
  }
}

awaitable<void> SocketIOSession::run(Self self) {
  std::exception_ptr failure;
  bool in_time = true;
  try {
    // At the deadline the sockets are dropped; the TCP step's own objects
    // answer to the cancellation that comes with it.
    in_time = co_await run_within(opening_deadline_, open(), [this] { abort_io(); });
  } catch (...) {
    failure = std::current_exception();
  }
  // close() has already failed the waiters in this case.
  if (state != State::opening)
    co_return;  // closed by the user meanwhile
  // The TCP step is bounded by the same deadline and may give up on it
  // first: a failure at or after the deadline is the opening's time-out.
  const bool timed_out =
      !in_time || (failure && std::chrono::steady_clock::now() >= opening_deadline_);

  if (timed_out || failure) {
    state = State::closed;
    abort_io();
    const std::string why =
        timed_out
            ? "timed out after " + std::to_string(client_->options.connect_timeout.count()) + " ms"
            : describe(failure);
    // The time limit aborts whatever step was under way; the step's own
    // error then says only that it was cancelled.
    const auto reason = timed_out ? TransportFailure::unreachable : failure_reason(failure);
    client_->diag("opening failed (" + std::string(to_string(reason)) + "): " + why);
    fail_waiters(std::make_exception_ptr(SocketIOError(
        "cannot open Socket.IO connection to " + client_->options.url + ": " + why, reason)));
    co_return;
  }

  state = State::open;
  client_->is_connected = true;
  client_->diag("connected");
  // Must precede the heartbeat loop: a timer that was never armed counts as expired, and the loop
  // would report a ping time-out at once.
  reset_heartbeat();
  asio::co_spawn(client_->executor, heartbeat_loop(self), ReportFailure{client_});
  auto waiters = std::move(this->waiters);
  this->waiters.clear();
  for (auto& done : waiters)
    client_->complete(client_, std::move(done), nullptr);
  // Reading continues inside this coroutine, so `self` keeps the session alive for as long as the
  // read loop runs.
  co_await read_loop();
}

// The order is fixed by the data: the polling handshake supplies the sid, cookies and payload
// limit that upgrade() uses, and the namespace packets travel over the upgraded WebSocket.
awaitable<void> SocketIOSession::open() {
  co_await polling_handshake();
  co_await upgrade();
  co_await connect_namespace();
}

// Connects and, for https, secures either stream; the polling request and the WebSocket each open
// a connection of their own through it.
awaitable<void> SocketIOSession::open_stream(net::ClientStream& stream) {
  const auto& endpoint = client_->endpoint;
  stream.attach(co_await connect_socket(client_->executor, endpoint, client_->options.proxy,
                                        opening_deadline_));
  if (endpoint.tls) {
    boost::system::error_code handshake_error;
    // TLS trouble arrives in two ways. An exception is reported as a local resource failure, while
    // a returned error code goes to check(), which classifies it.
    try {
      handshake_error = co_await stream.start_tls(*client_->options.tls_context, endpoint.host);
    } catch (const boost::system::system_error& error) {
      throw SocketIOError("cannot set up TLS for " + endpoint.host + ": " + error.what(),
                          TransportFailure::local_resource);
    }
    check(handshake_error, "TLS handshake with " + endpoint.authority);
  }
}

// Turns an error code into the exception that ends the opening in run(), so the steps can be
// written in sequence; a success code does nothing.
void SocketIOSession::check(const boost::system::error_code& ec, const std::string& what) {
  if (ec)
    throw SocketIOError(what + ": " + ec.message(), classify_session_error(ec));
}

// With path "/socket.io", sid "abc" and one query pair v=1, the WebSocket target is
// "/socket.io/?EIO=4&transport=websocket&sid=abc&v=1". The handshake passes false for the sid
// because the server has not assigned one yet.
std::string SocketIOSession::target(std::string_view transport, bool with_sid) const {
  std::string target = client_->path + "/?EIO=4&transport=" + std::string(transport);
  if (with_sid)
    target += "&sid=" + text::percent_encoded(handshake_.sid);
  for (const auto& [name, value] : client_->options.query) {
    target += "&" + text::percent_encoded(name) + "=" + text::percent_encoded(value);
  }
  return target;
}

awaitable<void> SocketIOSession::polling_handshake() {
  co_await open_stream(polling_);
  http::request<http::empty_body> request{http::verb::get, target("polling", false), 11};
  request.set(http::field::host, client_->endpoint.authority);
  // set() replaces a field of the same name, so an option header named Host wins over the line
  // above.
  for (const auto& [name, value] : client_->options.headers)
    request.set(name, value);
  auto [write_error, written] = co_await http::async_write(polling_, request, NO_THROW);
  check(write_error, "sending the handshake");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(HANDSHAKE_BODY_LIMIT);
  auto [read_error, read] = co_await http::async_read(polling_, buffer, parser, NO_THROW);
  // This connection serves a single request, so it is closed before the result is checked and is
  // released on failure as well.
  polling_.close();
  check(read_error, "reading the handshake answer");

  const auto& response = parser.get();
  if (response.result() != http::status::ok) {
    throw SocketIOError("handshake answered HTTP " + std::to_string(response.result_int()) + ": " +
                        response.body().substr(0, 200));
  }
  for (auto [it, end] = response.equal_range(http::field::set_cookie); it != end; ++it) {
    const auto value = it->value();
    if (!cookies_.empty())
      cookies_ += "; ";
    // Keeps the name=value part and drops the attributes: "a=1; Path=/" followed by "b=2" gives
    // "a=1; b=2". Without a semicolon, find returns npos and substr takes the whole value.
    cookies_ += std::string(value.substr(0, value.find(';')));
  }
  const auto packets = decode_payload(response.body());
  if (packets.front().type != EnginePacketType::open) {
    throw SocketIOError("handshake answer is not an open packet");
  }
  handshake_ = parse_open_handshake(packets.front().data);
  client_->diag("handshake done: pingInterval " + std::to_string(handshake_.ping_interval.count()) +
                " ms, pingTimeout " + std::to_string(handshake_.ping_timeout.count()) + " ms");
  if (std::find(handshake_.upgrades.begin(), handshake_.upgrades.end(), "websocket") ==
      handshake_.upgrades.end()) {
    throw SocketIOError("the server offers no WebSocket upgrade");
  }
}

awaitable<void> SocketIOSession::upgrade() {
  co_await open_stream(ws_.next_layer());
  // The decorator runs when the upgrade request is built, so it captures its own copies. Cookies
  // are set after the headers and therefore replace a Cookie header from the options.
  ws_.set_option(websocket::stream_base::decorator(
      [headers = client_->options.headers, cookies = cookies_](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
          request.set(name, value);
        if (!cookies.empty())
          request.set(http::field::cookie, cookies);
      }));
  // Follows the server's announced limit within fixed bounds: 1000000 stays, 0 or 1000 is raised
  // to 65536, and anything above 16777216 is cut to that.
  ws_.read_message_max(std::clamp<std::size_t>(handshake_.max_payload, 64 * 1024, 16 << 20));
  auto [handshake_error] = co_await ws_.async_handshake(client_->endpoint.authority,
                                                        target("websocket", true), NO_THROW);
  check(handshake_error, "WebSocket upgrade");
  ws_.text(true);

  co_await write_now("2probe");
  // Nothing but this exact text is accepted, and "5" goes out only after it has arrived.
  if (const auto answer = co_await read_text(); answer != "3probe") {
    throw SocketIOError("unexpected answer to the upgrade probe");
  }
  co_await write_now("5");
  client_->diag("upgraded to WebSocket");
}

// Sends the CONNECT and reads until the server accepts or refuses the default namespace. Other
// messages are passed over, and the opening deadline bounds the wait. A malformed packet throws
// and fails the opening here, whereas handle_text() merely ignores one.
awaitable<void> SocketIOSession::connect_namespace() {
  SocketPacket connect = packet_of(SocketPacketType::connect);
  if (client_->options.auth)
    connect.data = *client_->options.auth;
  co_await write_now("4" + encode_socket_packet(connect));
  for (;;) {
    const auto packet = decode_engine_packet(co_await read_text());
    if (packet.type == EnginePacketType::ping) {
      // Pings can arrive before the namespace is accepted, and the heartbeat and write loops are
      // not running yet, so the answer is written directly.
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

// Takes the text by value so that its bytes live in the coroutine frame until the write ends. It
// is used during the opening only: Beast allows one write at a time, and afterwards the write loop
// owns that side.
awaitable<void> SocketIOSession::write_now(std::string text) {
  auto [ec, size] = co_await ws_.async_write(asio::buffer(text), NO_THROW);
  check(ec, "sending");
}

// Returns the next text message, skipping binary ones. The buffer is cleared on each pass because
// async_read appends to it.
awaitable<std::string> SocketIOSession::read_text() {
  for (;;) {
    buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(buffer_, NO_THROW);
    check(ec, "receiving");
    if (ws_.got_text())
      co_return beast::buffers_to_string(buffer_.data());
  }
}

// Empties the list before completing anyone, so a second call finds no waiters and no handler is
// completed twice.
void SocketIOSession::fail_waiters(std::exception_ptr error) {
  auto waiters = std::move(this->waiters);
  this->waiters.clear();
  for (auto& done : waiters)
    client_->complete(client_, std::move(done), error);
}

awaitable<void> SocketIOSession::read_loop() {
  for (;;) {
    buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(buffer_, NO_THROW);
    if (ec) {
      // While a close is under way this only drops the sockets, since lose() notifies the user
      // solely from the open state.
      lose(ec == websocket::error::closed ? "transport close" : "transport error: " + ec.message(),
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

void SocketIOSession::handle_text(const std::string& text) {
  EnginePacket packet;
  try {
    packet = decode_engine_packet(text);
  } catch (const PacketError& error) {
    client_->diag(std::string("ignored packet: ") + error.what());
    return;
  }
  switch (packet.type) {
    case EnginePacketType::ping:
      // Any ping moves the deadline, and the "3" then takes its turn behind the packets already
      // queued.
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

void SocketIOSession::handle_message(const std::string& text) {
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
      // take_event empties the packet's data but leaves ack_id in place for the test below.
      auto [name, args] = take_event(packet);
      if (packet.ack_id) {
        SocketPacket ack = packet_of(SocketPacketType::ack);
        ack.ack_id = packet.ack_id;
        ack.data = nlohmann::json::array();
        // The ack goes out without arguments and before the handler runs, so it confirms receipt
        // and not the outcome. An event with id 12 is answered with "4312[]".
        send("4" + encode_socket_packet(ack));
      }
      client_->diag("event '" + name + "' received");
      client_->dispatch_event(name, args);
      break;
    }
    case SocketPacketType::disconnect:
      // The transport still works when the server ends just the namespace, so the WebSocket gets
      // an orderly close.
      lose("io server disconnect", true);
      break;
    case SocketPacketType::connect_error:
      lose("namespace connect error", true);
      break;
    case SocketPacketType::binary_event:
    case SocketPacketType::binary_ack:
      client_->diag("ignored binary packet");
      break;
    // Acks end here unused: make_event sets no ack id, so emitted events expect no answer.
    default:
      break;
  }
}

// Moving the expiry cancels the pending wait, which wakes heartbeat_loop to wait again for the new
// time. An interval of 25000 ms and a time-out of 20000 ms allow 45 seconds between pings.
void SocketIOSession::reset_heartbeat() {
  heartbeat_.expires_after(handshake_.ping_interval + handshake_.ping_timeout);
}

awaitable<void> SocketIOSession::heartbeat_loop(Self) {
  while (state == State::open) {
    co_await heartbeat_.async_wait(NO_THROW);
    if (state != State::open)
      co_return;
    // The wait also ends when a ping moves the timer, so the expiry itself is compared with the
    // clock; one still in the future means another round.
    if (heartbeat_.expiry() <= std::chrono::steady_clock::now()) {
      lose("ping timeout", false);
      co_return;
    }
  }
}

// The state changes before the timer is cancelled, so the heartbeat loop wakes to a session that
// is no longer open and ends.
void SocketIOSession::leave_open_state() {
  state = State::closing;
  client_->is_connected = false;
  heartbeat_.cancel();
}

// Several coroutines may notice the same break. The first call, made while open, reports it; later
// ones at most drop the sockets.
void SocketIOSession::lose(const std::string& reason, bool graceful) {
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
  // Last, when the state is settled: a handler that calls connect() finds this session no longer
  // open and gets a new one.
  client_->notify_disconnect(reason);
}

// A running writer sees the flag once the queue is empty; with none running, a new one is started,
// which closes at once if nothing is queued.
void SocketIOSession::begin_close() {
  close_after_flush_ = true;
  kick_writer();
}

void SocketIOSession::kick_writer() {
  if (writing_)
    return;
  // Set before the spawn, so another send() made before the loop first runs does not start a
  // second writer.
  writing_ = true;
  asio::co_spawn(client_->executor, write_loop(this->shared_from_this()), ReportFailure{client_});
}

awaitable<void> SocketIOSession::write_loop(Self) {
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
    // Bounds the closing handshake: a server that does not answer within CLOSE_GRACE has its
    // connection dropped.
    co_await run_within(CLOSE_GRACE, ws_.async_close(websocket::close_code::normal, NO_THROW),
                        [this] { abort_io(); });
    state = State::closed;
    abort_io();
    client_->diag("connection closed");
  }
  writing_ = false;
}

void SocketIOSession::abort_opening() {
  // Until it is attached, the socket being connected belongs to connect_socket, where closing the
  // streams cannot reach it; the cancellation signal does.
  opening_cancel_.emit(asio::cancellation_type::terminal);
  abort_io();
}

// Ends pending waits, reads and writes by closing what they wait on, without a WebSocket close
// handshake. Several paths may call it for the same session.
void SocketIOSession::abort_io() {
  heartbeat_.cancel();
  polling_.close();
  ws_.next_layer().close();
}

}  // namespace zolmar::platform::socketio
