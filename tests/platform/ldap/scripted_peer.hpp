#pragma once

// Helpers for driving LdapConnection against in-process peers on 127.0.0.1:
// running a coroutine to completion on an io_context, and a listening
// socket whose accepted connection a test scripts byte by byte.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/ldap/ber.hpp"

namespace zolmar::platform::ldap::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the coroutine made by `make` until it finishes (the loop keeps
// running other work meanwhile); fails the test after `limit`.
template <typename Make>
auto run_on(asio::io_context& io, Make make,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(io, make(), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("test coroutine did not finish in time");
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

// One LDAP message as a peer sees it.
struct PeerMessage {
  std::int64_t message_id = 0;
  std::uint8_t operation_tag = 0;
  std::string bytes;
};

// A loopback listener. accept() gives the next connection; read_message()
// and write() script the conversation on it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), socket_(io) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<void> accept() { socket_ = co_await acceptor_.async_accept(asio::use_awaitable); }

  // The next whole LDAP message, or nullopt once the client has closed.
  asio::awaitable<std::optional<PeerMessage>> read_message() {
    for (;;) {
      if (auto size = ber_frame_size(buffer_); size && buffer_.size() >= *size) {
        PeerMessage message;
        message.bytes = buffer_.substr(0, *size);
        buffer_.erase(0, *size);
        BerReader outer(message.bytes);
        BerReader in = outer.read_constructed("LDAPMessage");
        message.message_id = in.read_integer("messageID");
        message.operation_tag = in.peek_tag();
        co_return message;
      }
      char chunk[4096];
      auto [ec, count] = co_await socket_.async_read_some(asio::buffer(chunk),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!buffer_.empty())
          ADD_FAILURE() << "client left " << buffer_.size() << " stray bytes";
        co_return std::nullopt;
      }
      buffer_.append(chunk, count);
    }
  }

  asio::awaitable<void> write(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Sends `bytes` one octet per write, letting the loop run in between, so
  // the client sees the message in many pieces.
  asio::awaitable<void> write_in_pieces(std::string bytes) {
    socket_.set_option(tcp::no_delay(true));
    asio::steady_timer pause(socket_.get_executor());
    for (char octet : bytes) {
      co_await asio::async_write(socket_, asio::buffer(&octet, 1), asio::use_awaitable);
      pause.expires_after(std::chrono::microseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket& socket() { return socket_; }

 private:
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  std::string buffer_;
};

// An LDAPResult-shaped answer: SEQUENCE { id, [APPLICATION tag] { code, "", diag } }.
inline std::string result_message(std::int32_t message_id, std::uint8_t tag, int code,
                                  std::string_view diagnostic = {}) {
  BerWriter out;
  auto message = out.begin(ber_tag::SEQUENCE);
  out.integer(message_id);
  auto operation = out.begin(tag);
  out.enumerated(code);
  out.octet_string("");
  out.octet_string(diagnostic);
  out.end(operation);
  out.end(message);
  return out.take();
}

}  // namespace zolmar::platform::ldap::testing
