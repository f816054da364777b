/*
 * Forwards the public calls to a shared Impl and its current session, and decides whether a
 * connect joins an opening or starts one. Handlers are stored in Impl rather than in a session, so
 * they carry over to the next connection. Connect completions are posted to the executor,
 * whichever path ends the attempt.
 */
#include "platform/socketio/socketio_client.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/socketio/failure_reason.hpp"
#include "platform/socketio/socket_packet.hpp"
#include "platform/socketio/socketio_client_impl.hpp"
#include "platform/socketio/socketio_error.hpp"
#include "platform/socketio/socketio_session.hpp"

namespace zolmar::platform::socketio {

// The current session's state decides where `done` goes: open posts a success, opening adds it to
// that session's waiters, and closing, closed or no session starts a new one.
void SocketIOClient::Impl::connect(const std::shared_ptr<Impl>& self, ConnectHandler done) {
  if (current && current->state == SocketIOSession::State::open) {
    complete(self, std::move(done), nullptr);
    return;
  }
  if (current && current->state == SocketIOSession::State::opening) {
    current->waiters.push_back(std::move(done));
    return;
  }
  std::shared_ptr<SocketIOSession> session;
  bool waiting_in_session = false;
  try {
    session = std::make_shared<SocketIOSession>(self);
    session->waiters.push_back(std::move(done));
    // Marks that the session now owns `done`. If an earlier step throws, the handler is still held
    // here and the catch block adds it itself, so it is completed once either way.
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
      session->state = SocketIOSession::State::closed;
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
    // A refused URL or missing TLS context keeps its own message and reason; other failures are
    // wrapped below.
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
  // Comes before close(), which writes diagnostics lines: with the sink already cleared they go
  // nowhere.
  impl_->forget_user_callbacks();
  if (impl_->current)
    impl_->current->close();
  impl_->current.reset();
}

void SocketIOClient::on(std::string event, EventHandler handler) {
  // An empty handler may be stored; dispatch_event treats it like a missing one.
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
  // Encoding comes before the connection check, so bad arguments throw PacketError even with
  // nothing open. Event "a" with [1] is sent as 42["a",1].
  auto text = "4" + encode_socket_packet(make_event(event, args));
  if (!impl_->is_connected || !impl_->current)
    throw SocketIOError("no open Socket.IO connection");
  impl_->current->send(std::move(text));
}

// The session stays in `current`; a later connect sees that it is neither open nor opening and
// replaces it.
void SocketIOClient::close() {
  if (impl_->current)
    impl_->current->close();
}

}  // namespace zolmar::platform::socketio
