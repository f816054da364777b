#pragma once

#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

namespace zolmar::platform::socketio {

// The byte stream under one Engine.IO connection: a TCP socket, with or
// without TLS, behind one non-template interface. The HTTP and WebSocket
// layers are instantiated once over this type instead of once per transport,
// and reads and writes pass through type-erased handlers.
class SessionStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // `tls` null gives a plain TCP stream.
  SessionStream(const executor_type& executor, boost::asio::ssl::context* tls);

  executor_type get_executor() { return socket().get_executor(); }
  boost::asio::ip::tcp::socket& socket();
  // Takes over a connected socket, made elsewhere, as the stream's TCP layer.
  void attach(boost::asio::ip::tcp::socket connected);
  // Null for a plain stream.
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>* tls() { return tls_.get(); }
  // Closes the socket; pending operations complete with an error.
  void close();

  // Reads or writes at most the first non-empty buffer of the sequence, as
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
void teardown(boost::beast::role_type role, SessionStream& stream, boost::system::error_code& ec);
void async_teardown_erased(
    SessionStream& stream,
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
// A template so that it wins over the WebSocket layer's generic overload.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, SessionStream& stream, TeardownHandler&& handler) {
  async_teardown_erased(stream,
                        boost::asio::any_completion_handler<void(boost::system::error_code)>(
                            std::forward<TeardownHandler>(handler)));
}
void beast_close_socket(SessionStream& stream);

}  // namespace zolmar::platform::socketio
