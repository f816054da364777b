/*
 * Carries one outbound connection over a plain socket or over a TLS stream that owns the socket.
 * tls_ decides which: reads, writes, socket() and close() all follow it, so after start_tls has
 * moved plain_ away, plain_ is not used again until attach() refills it. The awaitable calls hand
 * errors back as values, while the Handler overloads serve the async_read_some and
 * async_write_some templates.
 */
#include "platform/net/client_stream.hpp"
#include "platform/no_throw.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/tls_client.hpp"

namespace zolmar::platform::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

ClientStream::ClientStream(const executor_type& executor) : plain_(executor) {}

ClientStream::ClientStream(tcp::socket connected) : plain_(std::move(connected)) {}

tcp::socket& ClientStream::socket() {
  return tls_ ? tls_->next_layer() : plain_;
}

void ClientStream::attach(tcp::socket connected) {
  // With tls_ gone, socket() points at plain_ again; a moved-from socket may be assigned to.
  tls_.reset();
  plain_ = std::move(connected);
}

asio::awaitable<boost::system::error_code> ClientStream::start_tls(ssl::context& context,
                                                                   const std::string& host) {
  auto tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(plain_), context);
  tls_ = std::move(tls);
  // tls_ already owns the socket here, so close() still reaches the connection if this throws.
  prepare_tls_client(*tls_, host);
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, NO_THROW);
  // On failure tls_ stays in place, because verify_failure() reads the result from it.
  co_return ec;
}

std::string ClientStream::verify_failure() const {
  if (!tls_)
    return "";
  const long verify = SSL_get_verify_result(tls_->native_handle());
  // X509_V_OK also covers handshakes that failed for some other reason, which therefore give an
  // empty text.
  return verify == X509_V_OK ? std::string() : X509_verify_cert_error_string(verify);
}

asio::awaitable<ClientStream::Outcome> ClientStream::read_some(asio::mutable_buffer buffer) {
  if (tls_)
    co_return co_await tls_->async_read_some(buffer, NO_THROW);
  co_return co_await plain_.async_read_some(buffer, NO_THROW);
}

asio::awaitable<ClientStream::Outcome> ClientStream::write(asio::const_buffer buffer) {
  if (tls_)
    co_return co_await asio::async_write(*tls_, buffer, NO_THROW);
  // async_write repeats partial writes until the whole buffer is sent or an error occurs.
  co_return co_await asio::async_write(plain_, buffer, NO_THROW);
}

void ClientStream::close() {
  boost::system::error_code ignored;
  // The error_code overload does not throw, so closing twice is harmless.
  socket().close(ignored);
}

void ClientStream::read_some(asio::mutable_buffer buffer, Handler handler) {
  if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    plain_.async_read_some(buffer, std::move(handler));
  }
}

void ClientStream::write_some(asio::const_buffer buffer, Handler handler) {
  if (tls_) {
    tls_->async_write_some(buffer, std::move(handler));
  } else {
    plain_.async_write_some(buffer, std::move(handler));
  }
}

// The WebSocket close handshake is the end of the conversation: the TCP
// connection is simply closed afterwards, without a TLS close_notify.
void teardown(boost::beast::role_type, ClientStream& stream, boost::system::error_code& ec) {
  // Reports success whatever the close itself returned.
  ec = {};
  stream.close();
}

void async_teardown_erased(ClientStream& stream,
                           asio::any_completion_handler<void(boost::system::error_code)> handler) {
  stream.close();
  // Posted rather than called directly, so the handler never runs inside the function that started
  // the operation.
  asio::post(stream.get_executor(), [handler = std::move(handler)]() mutable {
    std::move(handler)(boost::system::error_code{});
  });
}

// Beast finds this by argument-dependent lookup, so it must stay in the namespace of ClientStream.
void beast_close_socket(ClientStream& stream) {
  stream.close();
}

}  // namespace zolmar::platform::net
