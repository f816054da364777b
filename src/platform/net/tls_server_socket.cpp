#include "platform/net/tls_server_socket.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/no_throw.hpp"

namespace zolmar::platform::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The library's own socket BIO writes with write(): a peer that has gone
// would raise SIGPIPE in the daemon. This one sends with MSG_NOSIGNAL.
int descriptor_of(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent =
      ::send(descriptor_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(descriptor_of(bio), data, static_cast<std::size_t>(size), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

long socket_control(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "non-signalling socket");
    if (made) {
      BIO_meth_set_write(made, socket_write);
      BIO_meth_set_read(made, socket_read);
      BIO_meth_set_ctrl(made, socket_control);
    }
    return made;
  }();
  return method;
}

}  // namespace

TlsServerSocket::TlsServerSocket(asio::ip::tcp::socket socket, ssl::context& context)
    : socket_(std::move(socket)), context_(context.native_handle()) {}

TlsServerSocket::~TlsServerSocket() {
  // The BIO does not own the descriptor: the socket closes it.
  if (ssl_)
    SSL_free(ssl_);
}

void TlsServerSocket::close() {
  if (!socket_.is_open())
    return;
  // Bytes left unread at the close make the kernel reset the connection, and
  // the reset can destroy our last alert before the client reads it (a
  // refused certificate comes with the client's next flight behind it).
  // Whatever has arrived is read first; a sender that keeps sending gets
  // no more than a few reads.
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16; ++i) {
    if (::recv(socket_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) <= 0)
      break;
  }
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<error_code> TlsServerSocket::wait_readable() {
  auto [error] = co_await socket_.async_wait(asio::socket_base::wait_read, NO_THROW);
  co_return error;
}

template <typename Step>
asio::awaitable<error_code> TlsServerSocket::drive(Step step) {
  for (;;) {
    if (!socket_.is_open())
      co_return asio::error::operation_aborted;
    if (!ssl_)
      co_return asio::error::not_connected;
    ERR_clear_error();
    errno = 0;
    const int result = step();
    if (result > 0)
      co_return error_code();
    const int reason = SSL_get_error(ssl_, result);
    asio::socket_base::wait_type wait{};
    switch (reason) {
      case SSL_ERROR_WANT_READ:
        wait = asio::socket_base::wait_read;
        break;
      case SSL_ERROR_WANT_WRITE:
        wait = asio::socket_base::wait_write;
        break;
      case SSL_ERROR_ZERO_RETURN:
        co_return asio::error::eof;
      case SSL_ERROR_SYSCALL: {
        const unsigned long library = ERR_get_error();
        if (library != 0)
          co_return error_code(static_cast<int>(library), asio::error::get_ssl_category());
        if (errno != 0)
          co_return error_code(errno, asio::error::get_system_category());
        co_return ssl::error::stream_truncated;
      }
      default: {
        const unsigned long library = ERR_get_error();
        if (ERR_GET_REASON(library) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          co_return ssl::error::stream_truncated;
        co_return error_code(static_cast<int>(library), asio::error::get_ssl_category());
      }
    }
    auto [error] = co_await socket_.async_wait(wait, NO_THROW);
    if (error)
      co_return error;
  }
}

asio::awaitable<error_code> TlsServerSocket::handshake() {
  if (!ssl_) {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec)
      co_return ec;
    BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
    ssl_ = bio ? SSL_new(context_) : nullptr;
    if (!ssl_) {
      BIO_free(bio);
      co_return asio::error::no_memory;
    }
    // The descriptor stays the socket's: the BIO never closes it.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
  }
  co_return co_await drive([this] { return SSL_do_handshake(ssl_); });
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsServerSocket::read_some(
    std::span<std::uint8_t> buffer) {
  std::size_t read = 0;
  const error_code error = co_await drive(
      [this, buffer, &read] { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &read); });
  co_return std::pair(error, error ? 0 : read);
}

asio::awaitable<error_code> TlsServerSocket::write(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  // Without partial writes the library takes all of it or asks to be called
  // again with the same bytes.
  co_return co_await drive(
      [this, bytes, &written] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written); });
}

}  // namespace zolmar::platform::net
