#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "platform/socketio/failure_reason.hpp"
#include "platform/socketio/socketio_client.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "platform/socketio/socketio_url.hpp"

namespace zolmar::platform::socketio {

class SocketIOSession;

// What a client and its sessions share: settings, the user's handlers and the
// current session.
struct SocketIOClient::Impl {
  Impl(boost::asio::any_io_executor executor, SocketIOClientOptions opts, Diagnostics sink)
      : executor(std::move(executor)),
        options(std::move(opts)),
        endpoint(parse_socketio_url(options.url)),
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
    boost::asio::post(executor, [self, done = std::move(done), error] {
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

  const boost::asio::any_io_executor executor;
  const SocketIOClientOptions options;
  const SocketIOEndpoint endpoint;
  const std::string path;
  Diagnostics diagnostics;

  std::map<std::string, EventHandler, std::less<>> handlers;
  DisconnectHandler disconnect_handler;

  bool is_connected = false;
  std::shared_ptr<SocketIOSession> current;
};

}  // namespace zolmar::platform::socketio
