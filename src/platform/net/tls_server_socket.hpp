#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <openssl/ssl.h>

namespace zolmar::platform::net {

// The server side of one TLS session that OpenSSL reads and writes straight
// on a non-blocking TCP socket. A stream over memory buffers keeps record
// buffers of its own for the life of the connection; here the library's
// buffers are given back between records (SSL_MODE_RELEASE_BUFFERS), and
// the session itself is only made once the client has sent something. An
// idle connection costs the SSL object, the peer's certificate and the
// socket.
//
// One read and one write may be under way at once, from two coroutines on
// the loop thread. Errors come back as values; a closed socket is never
// handed to the library again.
class TlsServerSocket {
 public:
  TlsServerSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsServerSocket();
  TlsServerSocket(const TlsServerSocket&) = delete;
  TlsServerSocket& operator=(const TlsServerSocket&) = delete;

  // Until the client has sent its first bytes (or the socket closed).
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  // The server handshake, client certificate check included.
  boost::asio::awaitable<boost::system::error_code> handshake();
  // At least one byte of application data into `buffer`, at most its size.
  // The end of the stream is asio::error::eof after the peer's close_notify,
  // ssl::error::stream_truncated without one.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::uint8_t> buffer);
  // All of `bytes`; the span must stay valid until it completes.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes);

  // Closes the socket; waits under way end with operation_aborted.
  void close();
  bool is_open() const { return socket_.is_open(); }
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // The session, once the handshake has begun; nullptr before.
  SSL* native_handle() const { return ssl_; }

 private:
  // Runs `step` (an SSL call) until it succeeds or fails for good, waiting
  // for the socket whenever the library asks to.
  template <typename Step>
  boost::asio::awaitable<boost::system::error_code> drive(Step step);

  boost::asio::ip::tcp::socket socket_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
};

}  // namespace zolmar::platform::net
