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

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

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
  // Bound on the whole opening: handshake, upgrade and namespace connect.
  std::chrono::milliseconds connect_timeout{10000};
};

// Socket.IO 5 / Engine.IO 4 client for the default namespace.
//
// The client owns a thread with its own io_context (the events thread). All
// network work, the event handlers, the disconnect handler and the completion
// of `connect` run there. The other operations may be called from any thread.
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
  // One diagnostic line; called on the events thread. Lines carry no header,
  // query or auth values.
  using Diagnostics = std::function<void(const std::string& line)>;

  // Throws SocketIOError for a malformed URL, or https without a TLS context
  // (protocol), or when the events thread or its loop's descriptors cannot be
  // had (local resource).
  explicit SocketIOClient(SocketIOClientOptions options, Diagnostics diagnostics = {});
  // Closes any connection (briefly waiting for the close to be sent) and joins
  // the events thread. Must not run on the events thread, i.e. from a handler.
  ~SocketIOClient();
  SocketIOClient(const SocketIOClient&) = delete;
  SocketIOClient& operator=(const SocketIOClient&) = delete;

  // Handler for the server event `event`; replaces an earlier one. Handlers
  // throwing an exception end that event's handling only (reported to the
  // diagnostics); the connection stays usable.
  void on(std::string event, EventHandler handler);
  void on_disconnect(DisconnectHandler handler);

  // Opens a connection unless one is open; calls `done` once, on the events
  // thread. While an opening is under way, further calls wait for that same
  // attempt; with a connection open, `done` is called at once with success.
  void connect(ConnectHandler done);

  // `connect` as an Asio asynchronous operation with signature
  // void(std::exception_ptr). The completion runs on the token's associated
  // executor, so a coroutine on another io_context can `co_await
  // client.async_connect(boost::asio::use_awaitable)` without blocking its
  // thread; a failure is rethrown there.
  template <class CompletionToken>
  auto async_connect(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
        [this](auto handler) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          connect([shared, work](std::exception_ptr error) mutable {
            boost::asio::post(work.get_executor(), [shared, error]() mutable { (*shared)(error); });
            work.reset();
          });
        },
        token);
  }

  // True while a connection is open (namespace accepted and not lost or closed).
  bool connected() const noexcept;

  // Sends event `event` with `args` (a JSON array, one element per argument).
  // Callable from any thread; the packet is handed to the events thread and
  // sent in call order. Throws SocketIOError when no connection is open and
  // PacketError when the arguments cannot be encoded.
  void emit(std::string_view event, const nlohmann::json& args = nlohmann::json::array());

  // Closes the connection: Socket.IO disconnect ("41"), then WebSocket close.
  // An opening under way fails with SocketIOError. Returns at once.
  void close();

  // Implementation detail, defined in the source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolmar::platform::socketio
