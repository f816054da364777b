/*
 * Checks the way to the service in two stages, each giving one line: first name resolution, TCP
 * and TLS, then the opening of the events connection. run() stops after the first line if that
 * stage failed, so callers can read the front line as the verdict on the connection. connection()
 * and events_opening() return a reason, empty for success, and finished_line() derives the outcome
 * from it. No HTTP request is made in the first stage; it closes the connection once it stands.
 * The proxy settings are held by reference and must outlive the probe.
 */
#include "check/service_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "platform/http/http_url.hpp"
#include "platform/named_error.hpp"
#include "platform/net/authority.hpp"
#include "platform/net/client_stream.hpp"
#include "platform/net/connect_via.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/no_throw.hpp"
#include "platform/run_within.hpp"
#include "platform/socketio/socketio_client.hpp"
#include "second_factor/events_connection_options.hpp"

namespace zolmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::chrono::milliseconds since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  // Keeps the first four characters of the decimal text: 5000 ms is "5.000000" and becomes "5.00
  // s", 12500 ms becomes "12.5 s".
  return std::to_string(std::chrono::duration<double>(timeout).count()).substr(0, 4) + " s";
}

// A probe step's line: failed when it gave a reason, timed from `began`.
CheckLine finished_line(std::string subject, std::string reason,
                        std::chrono::steady_clock::time_point began) {
  CheckLine line;
  line.subject = std::move(subject);
  line.outcome = reason.empty() ? CheckOutcome::ok : CheckOutcome::fail;
  line.reason = std::move(reason);
  line.took = since(began);
  return line;
}

}  // namespace

ServiceProbe::ServiceProbe(asio::any_io_executor executor, const ProxyConfig& proxy,
                           std::chrono::milliseconds timeout)
    : executor_(std::move(executor)), proxy_(proxy), timeout_(timeout) {}

asio::awaitable<std::vector<CheckLine>> ServiceProbe::run() {
  std::vector<CheckLine> lines;
  const std::string via =
      proxy_.http_proxy
          ? " through HTTP_PROXY " +
                platform::net::authority_text(proxy_.http_proxy->host, proxy_.http_proxy->port)
          : std::string();
  // `began` is reset before the second stage, so each line shows the time of its own stage.
  auto began = std::chrono::steady_clock::now();
  std::string reason = co_await connection();
  lines.push_back(finished_line("service " + proxy_.zolmar_api + via, std::move(reason), began));
  if (lines.back().outcome == CheckOutcome::fail)
    co_return lines;

  began = std::chrono::steady_clock::now();
  reason = co_await events_opening();
  lines.push_back(finished_line("service events connection " + proxy_.zolmar_api + via,
                                std::move(reason), began));
  co_return lines;
}

asio::awaitable<std::string> ServiceProbe::connection() {
  // One deadline covers lookup, connection and handshake together, so the stage as a whole keeps
  // to the timeout. left() gives what remains: with a timeout of 5000 ms and 1200 ms spent on the
  // lookup, connecting gets 3800 ms. It never goes below 1 ms, so a deadline already passed does
  // not yield a zero or negative time limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  platform::http::HttpUrl url;
  try {
    url = platform::http::parse_http_url(proxy_.zolmar_api);
  } catch (const std::invalid_argument& error) {
    co_return std::string("ZOLMAR_API: ") + error.what();
  }

  // Resolved here, apart from the connection, to tell a name that does not
  // resolve from a host that does not answer. Through a proxy, the proxy
  // resolves it.
  if (!proxy_.http_proxy && !platform::net::is_ip_address(url.host)) {
    tcp::resolver resolver(executor_);
    boost::system::error_code error;
    tcp::resolver::results_type results;
    // The lambda takes its references as parameters because a coroutine keeps those in its own
    // frame, whereas captures would stay in the lambda object. The second lambda is the means to
    // break off the lookup. Its addresses are not used further: connect_via() is given the name
    // again.
    const bool in_time = co_await platform::run_within(
        deadline,
        [](tcp::resolver& resolver, const platform::http::HttpUrl& url,
           boost::system::error_code& error,
           tcp::resolver::results_type& results) -> asio::awaitable<void> {
          std::tie(error, results) = co_await resolver.async_resolve(
              url.host, std::to_string(url.port), platform::NO_THROW);
        }(resolver, url, error, results),
        [&resolver] { resolver.cancel(); });
    // Asked before `error`, since a cancelled lookup ends with an error too and would read as a
    // name that does not resolve.
    if (!in_time)
      co_return "name resolution of " + url.host + " took longer than " + seconds_text(timeout_);
    if (error || results.empty())
      co_return "name " + url.host + " does not resolve: " + error.message();
  }

  // Optional, so that the socket can be made inside the try block and moved into the stream after
  // it.
  std::optional<tcp::socket> socket;
  try {
    socket.emplace(co_await platform::net::connect_via(executor_, proxy_.http_proxy, url.host,
                                                       url.port, left()));
  } catch (const platform::net::OutboundConnectError& error) {
    if (error.timed_out())
      co_return std::string("no connection within ") + seconds_text(timeout_) + ": " + error.what();
    co_return std::string("cannot connect: ") + error.what();
  }
  // For a plain http address the open TCP connection is all there is to test; the socket closes as
  // it goes out of scope.
  if (!url.tls)
    co_return "";

  asio::ssl::context context = platform::net::make_tls_client_context("");
  // The stream takes over the socket, which must not be used after this. The context is declared
  // before the stream and so is destroyed after it.
  platform::net::ClientStream stream(std::move(*socket));
  boost::system::error_code error;
  // The handshake gets what is left of the same deadline, and closing the stream is what breaks it
  // off.
  const bool in_time = co_await platform::run_within(
      deadline,
      [](platform::net::ClientStream& stream, asio::ssl::context& context, const std::string& host,
         boost::system::error_code& error) -> asio::awaitable<void> {
        error = co_await stream.start_tls(context, host);
      }(stream, context, url.host, error),
      [&stream] { stream.close(); });
  if (!in_time)
    co_return "TLS handshake took longer than " + seconds_text(timeout_);
  if (error) {
    // A certificate problem is asked for first, because it names something the administrator can
    // act on; the handshake's error code is the fallback.
    const std::string verify = stream.verify_failure();
    if (!verify.empty()) {
      co_return "certificate of " + url.host +
          " not verified with the system's CA store: " + verify;
    }
    co_return "TLS handshake failed: " + error.message();
  }
  stream.close();
  co_return "";
}

asio::awaitable<std::string> ServiceProbe::events_opening() {
  platform::socketio::SocketIOClientOptions options = events_connection_options(proxy_);
  // The timeout applies afresh here: this stage does not share the deadline of connection().
  options.connect_timeout = timeout_;
  std::string failure;
  try {
    platform::socketio::SocketIOClient client(executor_, std::move(options));
    // With NO_THROW the error arrives as an exception pointer. Rethrowing it inside the try block
    // sends it through the same handler as anything thrown while the client is built, and
    // current_message() needs an exception being handled.
    auto [error] = co_await client.async_connect(platform::NO_THROW);
    if (error)
      std::rethrow_exception(error);
    client.close();
  } catch (...) {
    failure = "the events connection did not open: " + platform::current_message();
  }
  co_return failure;
}

}  // namespace zolmar
