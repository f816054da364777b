#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/named_error.hpp"

namespace zolmar::platform {

// Setting up TLS on a connection failed: handshake, certificate check.
class TlsError : public std::runtime_error, public NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view kind() const noexcept override { return "TLSError"; }
};

// A connected TCP stream that carries plain bytes until start_tls() switches
// it to TLS in place (StartTLS), or from the first byte when start_tls() is
// called right after connecting. Used on the loop thread only; one read and
// one write may be outstanding at a time.
class TcpConnection {
 public:
  explicit TcpConnection(boost::asio::ip::tcp::socket socket);

  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Client TLS handshake over the connected socket. The context (trust roots,
  // versions) is the caller's and must outlive the connection. The peer's
  // certificate is always verified, and must name `server_name` (a host name,
  // sent as SNI, or an IP address). Throws TlsError on failure. No read or
  // write may be outstanding meanwhile: for StartTLS, call it once the
  // server's go-ahead has been read and before reading anything else.
  boost::asio::awaitable<void> start_tls(boost::asio::ssl::context& context,
                                         const std::string& server_name);

  // Reads what is available (at least one byte). Throws
  // boost::system::system_error on failure; boost::asio::error::eof when the
  // peer closed.
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer);

  // Writes the whole buffer. Throws boost::system::system_error on failure.
  boost::asio::awaitable<void> write(boost::asio::const_buffer buffer);

  bool is_tls() const { return std::holds_alternative<TlsStream>(stream_); }

  // Closes the socket (no TLS close_notify); safe to repeat.
  void close();

  boost::asio::ip::tcp::socket& socket();

 private:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace zolmar::platform
