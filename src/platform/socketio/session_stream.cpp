/*
 * Passes reads and writes to the TLS stream when a context was given at construction, otherwise to
 * the plain socket. The choice of TCP socket is made in socket(), so attach() and close() work
 * alike for both, and the WebSocket teardown hooks all end in close().
 */
#include "platform/socketio/session_stream.hpp"

#include <boost/asio/post.hpp>

namespace zolmar::platform::socketio {

// plain_ is built in either case; with TLS it stays unopened and the socket inside tls_ is the one
// used.
SessionStream::SessionStream(const executor_type& executor, boost::asio::ssl::context* tls)
    : plain_(executor) {
  if (tls)
    tls_ = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(executor, *tls);
}

boost::asio::ip::tcp::socket& SessionStream::socket() {
  return tls_ ? tls_->next_layer() : plain_;
}

void SessionStream::attach(boost::asio::ip::tcp::socket connected) {
  // Replaces the TCP layer alone; no TLS handshake takes place here.
  socket() = std::move(connected);
}

void SessionStream::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

void SessionStream::read_some(boost::asio::mutable_buffer buffer, Handler handler) {
  if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    plain_.async_read_some(buffer, std::move(handler));
  }
}

void SessionStream::write_some(boost::asio::const_buffer buffer, Handler handler) {
  if (tls_) {
    tls_->async_write_some(buffer, std::move(handler));
  } else {
    plain_.async_write_some(buffer, std::move(handler));
  }
}

// The WebSocket close handshake is the end of the conversation: the TCP
// connection is simply closed afterwards, without a TLS close_notify.
void teardown(boost::beast::role_type, SessionStream& stream, boost::system::error_code& ec) {
  ec = {};
  stream.close();
}

void async_teardown_erased(
    SessionStream& stream,
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler) {
  stream.close();
  // Posted rather than called, so the handler never runs inside the initiating call. It can be
  // moved but not copied, hence the mutable lambda.
  boost::asio::post(stream.get_executor(), [handler = std::move(handler)]() mutable {
    std::move(handler)(boost::system::error_code{});
  });
}

void beast_close_socket(SessionStream& stream) {
  stream.close();
}

}  // namespace zolmar::platform::socketio
