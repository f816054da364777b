#include "platform/http/async_http_client.hpp"
#include "platform/no_throw.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/http/http_url.hpp"
#include "platform/net/authority.hpp"
#include "platform/net/client_stream.hpp"
#include "platform/net/connect_via.hpp"
#include "platform/net/stream_failure.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/run_within.hpp"

namespace zolmar::platform::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = beast_http::request<beast_http::string_body>;

// One connection to a service, plain or TLS, and its state while it waits in
// the pool.
struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), idle_timer(stream.get_executor()) {}

  tcp::socket& socket() { return stream.socket(); }
  void close() { stream.close(); }

  net::ClientStream stream;
  asio::steady_timer idle_timer;
  // Counts the stays in the pool, so a watcher of an earlier stay can tell
  // it is out of date.
  std::uint64_t stay = 0;
  bool idle = false;
};

// The outcome of one request and answer on a connection.
struct Exchange {
  boost::system::error_code failure;
  bool answer_started = false;  // some byte of the answer arrived
  bool reusable = false;
  beast_http::response<beast_http::string_body> response;
};

asio::awaitable<Exchange> exchange(net::ClientStream& stream, const Request& request) {
  Exchange out;
  auto [write_error, written] = co_await beast_http::async_write(stream, request, NO_THROW);
  if (write_error) {
    out.failure = write_error;
    co_return out;
  }
  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(AsyncHttpClient::MAX_HEAD_BYTES));
  parser.body_limit(AsyncHttpClient::MAX_ANSWER_BYTES);
  auto [read_error, read] = co_await beast_http::async_read(stream, buffer, parser, NO_THROW);
  out.answer_started = parser.got_some() || buffer.size() > 0;
  out.failure = read_error;
  if (!read_error) {
    // Bytes beyond the answer were never asked for: such a connection is not
    // trusted with the next call.
    out.reusable = parser.get().keep_alive() && !parser.need_eof() && buffer.size() == 0;
    out.response = parser.release();
  }
  co_return out;
}

// The state of one call shared with its time limit.
struct Call {
  std::shared_ptr<Connection> current;  // closed when the time runs out
  bool expired = false;                 // nothing new is started once the time is up
};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

class AsyncHttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, AsyncHttpClientOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        tls_(net::make_tls_client_context(options_.test_ca_bundle)) {}

  ~Impl() {
    for (auto& [key, connections] : idle_) {
      for (auto& connection : connections)
        connection->close();
    }
  }

  asio::awaitable<HttpResponse> post(std::shared_ptr<Impl> self, const std::string& url,
                                     const Headers& headers, std::string_view body,
                                     std::chrono::milliseconds timeout);

  std::size_t idle_connections() const {
    std::size_t count = 0;
    for (const auto& [key, connections] : idle_)
      count += connections.size();
    return count;
  }

 private:
  asio::awaitable<HttpResponse> run(Call& call, const HttpUrl& url, const Request& request,
                                    Clock::time_point deadline);
  asio::awaitable<std::shared_ptr<Connection>> open(Call& call, const HttpUrl& url,
                                                    Clock::time_point deadline);

  std::shared_ptr<Connection> take(const std::string& key);
  void park(const std::string& key, std::shared_ptr<Connection> connection);
  void drop(const std::string& key, const std::shared_ptr<Connection>& connection,
            std::uint64_t stay);

  asio::any_io_executor executor_;
  AsyncHttpClientOptions options_;
  ssl::context tls_;
  // Idle connections per "scheme://host:port", the most recently used last.
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
};

asio::awaitable<HttpResponse> AsyncHttpClient::Impl::post(std::shared_ptr<Impl> self,
                                                          const std::string& url,
                                                          const Headers& headers,
                                                          std::string_view body,
                                                          std::chrono::milliseconds timeout) {
  (void)self;  // a parameter, so the frame keeps the client alive while the call runs
  const auto deadline = Clock::now() + timeout;
  try {
    HttpUrl target;
    try {
      target = parse_http_url(url);
    } catch (const std::invalid_argument& error) {
      throw HttpTransportError(TransportFailure::protocol, false, error.what());
    }
    // An http request through the proxy names its whole URL.
    const bool absolute_form = !target.tls && options_.proxy;
    Request request{beast_http::verb::post,
                    absolute_form ? "http://" + target.host_header + target.target : target.target,
                    11};
    request.set(beast_http::field::host, target.host_header);
    request.content_length(body.size());
    for (const auto& [name, value] : headers) {
      // A line break would end the field and start one of the sender's choosing.
      if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw HttpTransportError(TransportFailure::protocol, false,
                                 "a header field holds a line break or a NUL");
      }
      request.insert(name, value);
    }
    request.body() = std::string(body);

    Call call;
    auto response = co_await run_within(deadline, run(call, target, request, deadline), [&call] {
      call.expired = true;
      if (call.current)
        call.current->close();
    });
    if (!response) {
      throw HttpTransportError(TransportFailure::unreachable, true,
                               "no answer from " + net::authority_text(target.host, target.port) +
                                   " within " + std::to_string(timeout.count()) + " ms");
    }
    co_return std::move(*response);
  } catch (const std::bad_alloc&) {
    throw HttpTransportError(TransportFailure::local_resource, false, "out of memory");
  }
}

asio::awaitable<HttpResponse> AsyncHttpClient::Impl::run(Call& call, const HttpUrl& url,
                                                         const Request& request,
                                                         Clock::time_point deadline) {
  const std::string key =
      std::string(url.tls ? "https://" : "http://") + net::authority_text(url.host, url.port);
  const std::string peer = net::authority_text(url.host, url.port);
  bool may_reuse = true;
  for (;;) {
    std::shared_ptr<Connection> connection = may_reuse ? take(key) : nullptr;
    const bool reused = connection != nullptr;
    if (!reused)
      connection = co_await open(call, url, deadline);
    call.current = connection;
    Exchange result = co_await exchange(connection->stream, request);
    call.current = nullptr;
    if (!result.failure) {
      if (result.reusable)
        park(key, connection);
      HttpResponse response;
      response.status = result.response.result_int();
      response.body = std::move(result.response.body());
      response.new_connections = reused ? 0 : 1;
      co_return response;
    }
    connection->close();
    const auto reason = net::classify_stream_error(result.failure);
    // The server may close a kept-alive connection just as we send on it;
    // nothing of the call was answered, so it goes again on a new one. Only
    // then: a call the server has started to answer is never sent twice.
    if (reused && !result.answer_started && reason == TransportFailure::unreachable &&
        !call.expired) {
      may_reuse = false;
      continue;
    }
    if (result.failure == beast_http::error::body_limit) {
      throw HttpTransportError(
          TransportFailure::answer_too_large, false,
          "answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes, dropped");
    }
    throw HttpTransportError(reason, false,
                             "exchange with " + peer + " failed: " + result.failure.message());
  }
}

asio::awaitable<std::shared_ptr<Connection>> AsyncHttpClient::Impl::open(
    Call& call, const HttpUrl& url, Clock::time_point deadline) {
  std::optional<tcp::socket> socket;
  try {
    if (options_.proxy && !url.tls) {
      socket.emplace(co_await net::connect_via(executor_, std::nullopt, options_.proxy->host,
                                               options_.proxy->port, left_until(deadline)));
    } else {
      socket.emplace(co_await net::connect_via(executor_, options_.proxy, url.host, url.port,
                                               left_until(deadline)));
    }
  } catch (const net::OutboundConnectError& error) {
    throw HttpTransportError(error.reason(), error.timed_out(), error.what());
  }
  // Connected just as the time ran out: the watchdog is gone, so no step may
  // start that only it could end.
  if (call.expired)
    throw HttpTransportError(TransportFailure::unreachable, true, "time ran out");
  auto connection = std::make_shared<Connection>(std::move(*socket));
  if (!url.tls)
    co_return connection;

  call.current = connection;
  boost::system::error_code ec;
  try {
    ec = co_await connection->stream.start_tls(tls_, url.host);
  } catch (const boost::system::system_error& error) {
    call.current = nullptr;
    throw HttpTransportError(TransportFailure::local_resource, false, error.what());
  }
  call.current = nullptr;
  if (ec) {
    connection->close();
    throw HttpTransportError(net::classify_stream_error(ec), false,
                             "TLS handshake with " + net::authority_text(url.host, url.port) +
                                 " failed: " + ec.message());
  }
  co_return connection;
}

std::shared_ptr<Connection> AsyncHttpClient::Impl::take(const std::string& key) {
  const auto found = idle_.find(key);
  if (found == idle_.end())
    return nullptr;
  auto connection = std::move(found->second.back());
  found->second.pop_back();
  if (found->second.empty())
    idle_.erase(found);
  connection->idle = false;
  connection->idle_timer.cancel();
  boost::system::error_code ignored;
  connection->socket().cancel(ignored);  // the wait for the server's close
  return connection;
}

void AsyncHttpClient::Impl::park(const std::string& key, std::shared_ptr<Connection> connection) {
  if (options_.max_idle_connections_per_host == 0) {
    connection->close();
    return;
  }
  auto& connections = idle_[key];
  if (connections.size() >= options_.max_idle_connections_per_host) {
    // The oldest goes: it is the nearest to its end of life anyway.
    connections.front()->idle = false;
    connections.front()->close();
    connections.erase(connections.begin());
  }
  const std::uint64_t stay = ++connection->stay;
  connection->idle = true;
  const std::weak_ptr<Impl> client = weak_from_this();
  const std::weak_ptr<Connection> watched = connection;
  const auto end_stay = [client, watched, key, stay](const boost::system::error_code& ec) {
    if (ec)
      return;  // taken for a call, or the client is going
    auto self = client.lock();
    auto connection = watched.lock();
    if (self && connection)
      self->drop(key, connection, stay);
  };
  connection->idle_timer.expires_after(options_.idle_lifetime);
  connection->idle_timer.async_wait(end_stay);
  // An idle connection has nothing to read: readable means the server closed
  // it (or sent what nobody asked for). Either way it is not reused.
  connection->socket().async_wait(tcp::socket::wait_read, end_stay);
  connections.push_back(std::move(connection));
}

void AsyncHttpClient::Impl::drop(const std::string& key,
                                 const std::shared_ptr<Connection>& connection,
                                 std::uint64_t stay) {
  if (!connection->idle || connection->stay != stay)
    return;
  connection->idle = false;
  connection->idle_timer.cancel();
  connection->close();
  const auto found = idle_.find(key);
  if (found == idle_.end())
    return;
  std::erase(found->second, connection);
  if (found->second.empty())
    idle_.erase(found);
}

AsyncHttpClient::AsyncHttpClient(asio::any_io_executor executor, AsyncHttpClientOptions options) {
  try {
    impl_ = std::make_shared<Impl>(std::move(executor), std::move(options));
  } catch (const boost::system::system_error& error) {
    throw HttpTransportError(TransportFailure::local_resource, false,
                             std::string("cannot set up TLS: ") + error.what());
  }
}

AsyncHttpClient::~AsyncHttpClient() = default;

asio::awaitable<HttpResponse> AsyncHttpClient::post(const std::string& url, const Headers& headers,
                                                    std::string_view body,
                                                    std::chrono::milliseconds timeout) {
  return impl_->post(impl_, url, headers, body, timeout);
}

std::size_t AsyncHttpClient::idle_connections() const {
  return impl_->idle_connections();
}

}  // namespace zolmar::platform::http
