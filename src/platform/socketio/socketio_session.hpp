#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/net/client_stream.hpp"
#include "platform/socketio/engine_packet.hpp"
#include "platform/socketio/socketio_client.hpp"

namespace zolmar::platform::socketio {

// One Engine.IO session: opening, the open connection, and its closing. Runs
// entirely on the client's executor.
class SocketIOSession : public std::enable_shared_from_this<SocketIOSession> {
 public:
  enum class State { opening, open, closing, closed };

  explicit SocketIOSession(std::shared_ptr<SocketIOClient::Impl> client);

  State state = State::opening;
  std::vector<SocketIOClient::ConnectHandler> waiters;

  void start();

  // Queues one Engine.IO packet (its text form) for sending.
  void send(std::string text);

  // A close asked for by the user.
  void close();

 private:
  // --- opening ---------------------------------------------------------------

  using Self = std::shared_ptr<SocketIOSession>;

  boost::asio::awaitable<void> run(Self self);

  boost::asio::awaitable<void> open();

  // A connected socket for `stream`, then its TLS handshake when the URL asks for one.
  boost::asio::awaitable<void> open_stream(net::ClientStream& stream);

  static void check(const boost::system::error_code& ec, const std::string& what);

  std::string target(std::string_view transport, bool with_sid) const;

  // GET <path>/?EIO=4&transport=polling: the server answers with the open packet.
  boost::asio::awaitable<void> polling_handshake();

  // WebSocket on the same session: probe, then switch over with "5".
  boost::asio::awaitable<void> upgrade();

  // CONNECT to the default namespace; open once the server answers "40{...}".
  boost::asio::awaitable<void> connect_namespace();

  boost::asio::awaitable<void> write_now(std::string text);

  // The next text message; binary frames (attachments we do not use) are skipped.
  boost::asio::awaitable<std::string> read_text();

  void fail_waiters(std::exception_ptr error);

  // --- open connection -------------------------------------------------------

  boost::asio::awaitable<void> read_loop();

  void handle_text(const std::string& text);

  void handle_message(const std::string& text);

  void reset_heartbeat();

  // No ping from the server within pingInterval + pingTimeout: the link is dead.
  boost::asio::awaitable<void> heartbeat_loop(Self);

  void leave_open_state();

  // The connection ended without the user asking. `graceful` closes the
  // WebSocket properly (the server is still there); otherwise it is dropped.
  void lose(const std::string& reason, bool graceful);

  void begin_close();

  void kick_writer();

  // The single writer: sends the queued packets in order, then the WebSocket
  // close when one is due.
  boost::asio::awaitable<void> write_loop(Self self);

  // Ends the opening at whatever step it is: the TCP step's own objects
  // answer only to cancellation, the session's sockets to being closed.
  void abort_opening();

  // Drops every socket of the session; pending operations complete with errors.
  void abort_io();

  const std::shared_ptr<SocketIOClient::Impl> client_;
  boost::asio::cancellation_signal opening_cancel_;
  std::chrono::steady_clock::time_point opening_deadline_;
  boost::asio::steady_timer heartbeat_;
  net::ClientStream polling_;
  boost::beast::websocket::stream<net::ClientStream> ws_;
  boost::beast::flat_buffer buffer_;
  OpenHandshake handshake_;
  std::string cookies_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool close_after_flush_ = false;
};

}  // namespace zolmar::platform::socketio
