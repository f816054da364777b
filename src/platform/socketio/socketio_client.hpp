#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "platform/net/outbound_proxy.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zolmar::platform::socketio {

struct SocketIOClientOptions {
  // "https://host[:port]" or "http://host[:port]"; a path other than "/" is refused.
  std::string url;
  // Engine.IO endpoint path; requests go to "<path>/?EIO=4&transport=...".
  std::string path = "/socket.io";
  // Required for https. The client verifies the server certificate against it
  // and checks that the certificate names the URL's host.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // Added to the query of every Engine.IO request (values are percent-encoded).
  std::vector<std::pair<std::string, std::string>> query;
  // Sent with the long-polling handshake and the WebSocket upgrade.
  std::vector<std::pair<std::string, std::string>> headers;
  // Payload of the namespace CONNECT packet ("40{...}"); none sends "40".
  std::optional<nlohmann::json> auth;
  // The outbound HTTP proxy the connection is tunnelled through (CONNECT);
  // none connects directly.
  std::optional<net::OutboundProxy> proxy;
  // Bound on the whole opening: handshake, upgrade and namespace connect.
  std::chrono::milliseconds connect_timeout{10000};
};

// Socket.IO 5 / Engine.IO 4 client for the default namespace.
//
// The client runs on the executor it is given and owns no thread: all network
// work, the event handlers, the disconnect handler, the diagnostics and the
// completion of `connect` run there, and every public operation, the
// constructor and the destructor included, must be called there (or while
// nothing runs the executor). It takes no locks: many clients share one
// thread by sharing its executor.
//
// Opening a connection: long-polling handshake, upgrade to WebSocket ("2probe",
// "3probe", "5"), then the namespace CONNECT; the connection counts as open
// only once the server accepts the namespace. There is no long-polling
// fallback: a server that cannot upgrade fails the opening. The client never
// reconnects by itself; after a loss or a close, `connect` opens a new session.
//
// While open it answers the server's pings and declares the connection dead
// when no ping arrives within pingInterval + pingTimeout of the previous one.
// A loss (ping time-out, transport error, server close or namespace kick) runs
// the disconnect handler once with the reason. A `close` asked for by the user
// does not run it.
class SocketIOClient {
 public:
  // The event's arguments as a JSON array (the event name is not included).
  using EventHandler = std::function<void(const nlohmann::json& args)>;
  using DisconnectHandler = std::function<void(const std::string& reason)>;
  // Null on success, otherwise a SocketIOError describing the failure; its
  // reason() says why (unreachable, TLS identity, local resource, answer too
  // large or protocol; see classify_session_error).
  using ConnectHandler = std::function<void(std::exception_ptr error)>;
  // One diagnostic line; called on the executor. Lines carry no header,
  // query or auth values.
  using Diagnostics = std::function<void(const std::string& line)>;

  // Throws SocketIOError for a malformed URL, or https without a TLS context
  // (protocol), or when memory cannot be had (local resource).
  SocketIOClient(boost::asio::any_io_executor executor, SocketIOClientOptions options,
                 Diagnostics diagnostics = {});
  // Closes any connection without waiting: an open one is closed as by
  // `close` (which finishes on the executor later), an opening under way
  // fails its waiters. No handler or diagnostics line of this client runs
  // afterwards. Must not run inside one of the client's own handlers.
  ~SocketIOClient();
  SocketIOClient(const SocketIOClient&) = delete;
  SocketIOClient& operator=(const SocketIOClient&) = delete;

  // Handler for the server event `event`; replaces an earlier one. Handlers
  // throwing an exception end that event's handling only (reported to the
  // diagnostics); the connection stays usable.
  void on(std::string event, EventHandler handler);
  void on_disconnect(DisconnectHandler handler);

  // Opens a connection unless one is open; calls `done` once, on the
  // executor, never from inside this call. While an opening is under way,
  // further calls wait for that same attempt; with a connection open, `done`
  // is called next with success.
  void connect(ConnectHandler done);

  // `connect` as an Asio asynchronous operation with signature
  // void(std::exception_ptr). The completion runs on the token's associated
  // executor (the client's when it has none), so a coroutine can `co_await
  // client.async_connect(boost::asio::use_awaitable)`; a failure is
  // rethrown there.
  template <class CompletionToken>
  auto async_connect(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
        [this](auto handler) {
          auto work = boost::asio::make_work_guard(
              boost::asio::get_associated_executor(handler, executor_));
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          connect([shared, work](std::exception_ptr error) mutable {
            boost::asio::post(work.get_executor(), [shared, error]() mutable { (*shared)(error); });
            work.reset();
          });
        },
        token);
  }

  using executor_type = boost::asio::any_io_executor;
  executor_type get_executor() const noexcept { return executor_; }

  // True while a connection is open (namespace accepted and not lost or closed).
  bool connected() const noexcept;

  // Sends event `event` with `args` (a JSON array, one element per argument).
  // Packets go out in call order. Throws SocketIOError when no connection is open and
  // PacketError when the arguments cannot be encoded.
  void emit(std::string_view event, const nlohmann::json& args = nlohmann::json::array());

  // Closes the connection: Socket.IO disconnect ("41"), then WebSocket close.
  // An opening under way fails with SocketIOError. Returns at once.
  void close();

  // Implementation detail, defined in the source file.
  struct Impl;

 private:
  boost::asio::any_io_executor executor_;
  // Shared with the sessions, which may finish closing after the client is gone.
  std::shared_ptr<Impl> impl_;
};

}  // namespace zolmar::platform::socketio
