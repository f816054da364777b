/*
 * Carries one connection over a plain socket or a TLS stream, whichever stream_ holds at the
 * moment. start_tls replaces the first with the second, while read_some, write and socket look at
 * the variant on each call, so callers use the same methods before and after the switch. After a
 * failed handshake the variant still holds the TLS stream, so later calls do not go back to plain
 * bytes.
 */
#include "platform/tcp_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace zolmar::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

TcpConnection::TcpConnection(tcp::socket socket) : stream_(std::move(socket)) {}

asio::awaitable<void> TcpConnection::start_tls(asio::ssl::context& context,
                                               const std::string& server_name) {
  if (is_tls())
    throw TlsError("TLS is already active on this connection");
  // Move the socket into a TLS stream; nothing has been read past the point
  // of the switch, so no plain bytes are lost.
  tcp::socket plain = std::move(std::get<tcp::socket>(stream_));
  // emplace destroys the old socket before it builds the stream, which is why the socket has to be
  // moved out first.
  auto& tls = stream_.emplace<TlsStream>(std::move(plain), context);

  boost::system::error_code ec;
  // The comma runs make_address for its effect on ec, then yields whether the name parsed as an IP
  // address. SNI carries host names only, so an address skips it.
  const bool is_address = (asio::ip::make_address(server_name, ec), !ec);
  if (!is_address && !server_name.empty() &&
      !SSL_set_tlsext_host_name(tls.native_handle(), server_name.c_str())) {
    throw TlsError("Cannot set the TLS server name " + server_name);
  }
  // Resets ec, which still holds the parse error when server_name is a host name.
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec)
    tls.set_verify_callback(asio::ssl::host_name_verification(server_name), ec);
  if (ec)
    throw TlsError("Cannot set up certificate verification: " + ec.message());

  try {
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  } catch (const boost::system::system_error& error) {
    throw TlsError("TLS handshake with " + server_name + " failed: " + error.code().message());
  }
}

asio::awaitable<std::size_t> TcpConnection::read_some(asio::mutable_buffer buffer) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    co_return co_await tls->async_read_some(buffer, asio::use_awaitable);
  }
  co_return co_await std::get<tcp::socket>(stream_).async_read_some(buffer, asio::use_awaitable);
}

asio::awaitable<void> TcpConnection::write(asio::const_buffer buffer) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    co_await asio::async_write(*tls, buffer, asio::use_awaitable);
  } else {
    co_await asio::async_write(std::get<tcp::socket>(stream_), buffer, asio::use_awaitable);
  }
}

void TcpConnection::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

tcp::socket& TcpConnection::socket() {
  if (auto* tls = std::get_if<TlsStream>(&stream_))
    return tls->next_layer();
  return std::get<tcp::socket>(stream_);
}

}  // namespace zolmar::platform
