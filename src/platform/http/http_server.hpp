#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/http/request_head.hpp"
#include "platform/net/connection_slots.hpp"
#include "platform/service.hpp"

namespace zolmar::platform::http {

// A minimal HTTP/1.1 server on the loop that serves one page, made afresh for
// each GET. Everything a client can make it spend is bounded: the connections
// open at once, in all and from one address, the bytes of a request head, the
// time a request may take to arrive (a slow or idle client is closed), the
// requests and the time one kept-alive connection is given, and request
// bodies (refused, with the connection). Input that is not HTTP gets 400 and
// the connection is closed.
//
// A newcomer is never turned away: when its address holds its share, or
// every place is taken, the connection least worth keeping is closed for it
// (see net::ConnectionSlots: one that has sent nothing, else the one quiet
// longest). So clients that hold connections open cannot keep a scrape from
// another address out.
class HttpServer : public Service, public std::enable_shared_from_this<HttpServer> {
 public:
  struct Settings {
    // An IPv4 or IPv6 address; port 0 takes a free one.
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string content_type;
    std::size_t max_connections = 32;
    std::size_t max_connections_per_address = 4;
    std::chrono::milliseconds read_timeout{10'000};
    std::size_t max_head_bytes = 8 * 1024;
    // A kept-alive connection is closed with the answer to its last request:
    // the one that reaches this count, or the first after this time.
    std::size_t max_requests_per_connection = 100;
    std::chrono::milliseconds max_connection_age{30'000};
  };
  using Page = std::function<std::string()>;

  HttpServer(boost::asio::any_io_executor loop, Settings settings, Page page);

  // Binds and starts accepting; throws CannotListenError naming the address
  // when it cannot bind. Must be owned by a shared_ptr.
  void start() override;
  // Closes the listening socket and every connection.
  void stop() override;

  // The bound port (after start).
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return sessions_.size(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket,
                                     net::ConnectionSlots::Id id);

  boost::asio::any_io_executor loop_;
  const Settings settings_;
  const Page page_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  net::ConnectionSlots slots_;
  // The open connections' sockets by their place, to close them on stop or
  // for a newcomer.
  std::map<net::ConnectionSlots::Id, boost::asio::ip::tcp::socket*> sessions_;
  // Places lost before their session began: it closes at once.
  std::set<net::ConnectionSlots::Id> evicted_;
  bool stopped_ = false;
};

}  // namespace zolmar::platform::http
