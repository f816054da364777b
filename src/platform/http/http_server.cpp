#include "platform/http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

#include "platform/net/authority.hpp"
#include "platform/no_throw.hpp"
#include "platform/udp_port.hpp"

namespace zolmar::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

bhttp::response<bhttp::string_body> make_response(bhttp::status status, unsigned version,
                                                  std::string content_type, std::string body) {
  bhttp::response<bhttp::string_body> response(status, version);
  response.set(bhttp::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor loop, Settings settings, Page page)
    : loop_(std::move(loop)),
      settings_(std::move(settings)),
      page_(std::move(page)),
      acceptor_(loop_),
      slots_({settings_.max_connections, settings_.max_connections_per_address}) {}

void HttpServer::start() {
  const std::string where = net::authority_text(settings_.host, settings_.port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(settings_.host, ec);
  if (ec)
    throw CannotListenError("Couldn't listen on " + where + ": not an IP address");
  const tcp::endpoint endpoint(address, settings_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor_.bind(endpoint, ec);
  if (!ec)
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    throw CannotListenError("Couldn't listen on " + where + ": " + ec.message());
  }
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(loop_, accept_loop(), asio::detached);
}

void HttpServer::stop() {
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, socket] : sessions_)
    socket->close(ignored);
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto [ec, socket] = co_await acceptor_.async_accept(NO_THROW);
    if (stopped_ || ec == asio::error::operation_aborted)
      co_return;
    if (ec)
      continue;  // the client gave up before it was accepted, or descriptors ran out
    boost::system::error_code no_peer;
    const auto remote = socket.remote_endpoint(no_peer);
    if (no_peer)
      continue;  // gone already
    const auto place = slots_.admit(remote.address().to_string(), std::chrono::steady_clock::now());
    if (place.evicted) {
      if (const auto loser = sessions_.find(*place.evicted); loser != sessions_.end()) {
        boost::system::error_code ignored;
        loser->second->close(ignored);
      } else {
        evicted_.insert(*place.evicted);  // accepted, its session not yet begun
      }
    }
    asio::co_spawn(loop_, serve(std::move(socket), place.id), asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket, net::ConnectionSlots::Id id) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  if (evicted_.erase(id) > 0 || stopped_) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    co_return;
  }
  sessions_.emplace(id, &stream.socket());
  const auto opened = std::chrono::steady_clock::now();
  std::size_t served = 0;
  // The limit on the head bounds the buffer as well.
  beast::flat_buffer buffer(settings_.max_head_bytes);
  for (;;) {
    // One deadline for the whole request: a client that sends a byte now and
    // then gets no more time than one that sends nothing.
    stream.expires_after(settings_.read_timeout);
    RequestParser parser;
    limit_request(parser, settings_.max_head_bytes);
    // Its first bytes show the client is there (the parser then reads them
    // from the buffer).
    if (buffer.size() == 0) {
      auto [first_error, first] =
          co_await stream.async_read_some(buffer.prepare(settings_.max_head_bytes), NO_THROW);
      buffer.commit(first);
      if (first_error || stopped_)
        break;  // gone, too slow, or being shut down: nothing to answer
      slots_.heard(id, std::chrono::steady_clock::now());
    }
    // The head only: a request that goes on past it (a body of any length,
    // chunked or not) is refused below without its body being parsed.
    auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser, NO_THROW);
    bhttp::response<bhttp::string_body> response;
    bool keep_alive = false;
    if (!read_error && parser.is_done()) {
      const auto& request = parser.get();
      const auto status = page_status(request.method(), request.target(), settings_.path);
      if (status == bhttp::status::ok) {
        response = make_response(status, request.version(), settings_.content_type, page_());
      } else {
        response = make_response(status, request.version(), "text/plain; charset=utf-8",
                                 std::string(bhttp::obsolete_reason(status)) + "\n");
        if (status == bhttp::status::method_not_allowed)
          response.set(bhttp::field::allow, "GET");
      }
      // Kept alive while within its count and its time.
      keep_alive = request.keep_alive() && ++served < settings_.max_requests_per_connection &&
                   std::chrono::steady_clock::now() - opened < settings_.max_connection_age;
    } else if (read_error == bhttp::error::end_of_stream || read_error == beast::error::timeout ||
               read_error == asio::error::operation_aborted ||
               read_error == asio::error::connection_reset || stopped_) {
      break;  // gone, too slow, or being shut down: nothing to answer
    } else {
      response = make_response(bhttp::status::bad_request, 11, "text/plain; charset=utf-8",
                               "Bad Request\n");
    }
    response.keep_alive(keep_alive);
    stream.expires_after(settings_.read_timeout);
    auto [write_error, written] = co_await bhttp::async_write(stream, response, NO_THROW);
    if (write_error || !keep_alive)
      break;
    slots_.heard(id, std::chrono::steady_clock::now());
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  sessions_.erase(id);
  slots_.release(id);
}

}  // namespace zolmar::platform::http
