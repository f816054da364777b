#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

namespace zolmar::platform::net {

// The byte stream of one outbound connection: a TCP socket that carries plain
// bytes until start_tls() puts TLS on it, right after connecting or later in
// the conversation (StartTLS). Reads and writes go through one non-template
// interface, so the HTTP and WebSocket layers over it are instantiated once
// whatever the transport. On the loop only; one read and one write may be
// outstanding at a time.
class ClientStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Outcome = std::tuple<boost::system::error_code, std::size_t>;

  // Not connected yet: see attach().
  explicit ClientStream(const executor_type& executor);
  explicit ClientStream(boost::asio::ip::tcp::socket connected);

  executor_type get_executor() { return socket().get_executor(); }
  boost::asio::ip::tcp::socket& socket();
  // Takes over a connected socket, made elsewhere; the stream is plain again.
  void attach(boost::asio::ip::tcp::socket connected);
  bool is_tls() const { return tls_ != nullptr; }

  // Puts TLS on the connection and runs the client handshake with `host`:
  // the server name sent unless `host` is an address, the certificate
  // verified against the context's trust roots and checked to name `host`.
  // Nothing may be outstanding on the stream meanwhile. The context must
  // outlive the stream. Gives the handshake's error (see verify_failure());
  // throws boost::system::system_error when the TLS state cannot be set up.
  boost::asio::awaitable<boost::system::error_code> start_tls(boost::asio::ssl::context& context,
                                                              const std::string& host);
  // After a failed start_tls: why the server's certificate was refused, as
  // the TLS library words it; empty when the certificate was not at fault.
  std::string verify_failure() const;

  // Reads what is available (at least one byte).
  boost::asio::awaitable<Outcome> read_some(boost::asio::mutable_buffer buffer);
  // Writes the whole buffer.
  boost::asio::awaitable<Outcome> write(boost::asio::const_buffer buffer);
  // Closes the socket, without a TLS close_notify; pending operations end
  // with an error. Safe to repeat.
  void close();

  // Read or write at most the first non-empty buffer of the sequence, as
  // async_read_some / async_write_some allow.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, boost::asio::mutable_buffer buffer) {
          read_some(buffer, std::move(handler));
        },
        token, first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, boost::asio::const_buffer buffer) {
          write_some(buffer, std::move(handler));
        },
        token, first_buffer<boost::asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0)
        return buffer;
    }
    return Buffer();
  }

  void read_some(boost::asio::mutable_buffer buffer, Handler handler);
  void write_some(boost::asio::const_buffer buffer, Handler handler);

  boost::asio::ip::tcp::socket plain_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

// Hooks the WebSocket layer uses to end the connection and to drop it on error.
void teardown(boost::beast::role_type role, ClientStream& stream, boost::system::error_code& ec);
void async_teardown_erased(
    ClientStream& stream,
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
// A template so that it wins over the WebSocket layer's generic overload.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ClientStream& stream, TeardownHandler&& handler) {
  async_teardown_erased(stream,
                        boost::asio::any_completion_handler<void(boost::system::error_code)>(
                            std::forward<TeardownHandler>(handler)));
}
void beast_close_socket(ClientStream& stream);

}  // namespace zolmar::platform::net
