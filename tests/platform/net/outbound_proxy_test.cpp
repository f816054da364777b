#include "platform/net/connect_via.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/descriptor_exhaustion.hpp"
#include "support/expect_refusal.hpp"
#include "support/free_port.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/run_on_loop.hpp"
#include "support/tinyproxy.hpp"

namespace zolmar::platform::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::MisbehavingPeer;
using namespace std::chrono_literals;

TEST(ParseOutboundProxy, AcceptsHttpUrlsAndNamesWhatIsWrongWithOthers) {
  struct Case {
    std::string text;
    std::optional<std::string> host;  // empty with an empty `error`: no proxy
    std::uint16_t port;
    std::string error;  // part of the message when the text is refused
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, 0, ""},
      {"http://proxy.example:8080", "proxy.example", 8080, ""},
      {"http://proxy.example", "proxy.example", 3128, ""},
      {"HTTP://proxy.example/", "proxy.example", 3128, ""},
      {"http://10.0.0.1:1", "10.0.0.1", 1, ""},
      {"http://[::1]:3129", "::1", 3129, ""},
      {"http://[2001:db8::1]", "2001:db8::1", 3128, ""},
      {"https://proxy.example:3128", std::nullopt, 0, "scheme must be http"},
      {"socks5://proxy.example", std::nullopt, 0, "scheme must be http"},
      {"proxy.example:3128", std::nullopt, 0, "no scheme"},
      {"http://user:s3cret@proxy.example:3128", std::nullopt, 0, "user information"},
      {"http://s3cret@proxy.example/path", std::nullopt, 0, "user information"},
      {"http://proxy.example:3128/path", std::nullopt, 0, "path"},
      {"http://proxy.example?x=1", std::nullopt, 0, "path"},
      {"http://proxy.example:0", std::nullopt, 0, "invalid port"},
      {"http://proxy.example:65536", std::nullopt, 0, "invalid port"},
      {"http://proxy.example:80a", std::nullopt, 0, "invalid port"},
      {"http://proxy.example:", std::nullopt, 0, "invalid port"},
      {"http://", std::nullopt, 0, "no host"},
      {"http://:3128", std::nullopt, 0, "no host"},
      {"http://[::1", std::nullopt, 0, "unterminated IPv6"},
      {"http://[::1]x", std::nullopt, 0, "after the IPv6"},
      {"http://[not-an-address]:1", std::nullopt, 0, "invalid IPv6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error.empty()) {
      zolmar::testing::expect_refusal([&] { parse_outbound_proxy(c.text); }, c.error);
      continue;
    }
    const auto proxy = parse_outbound_proxy(c.text);
    ASSERT_EQ(proxy.has_value(), c.host.has_value());
    if (proxy) {
      EXPECT_EQ(proxy->host, *c.host);
      EXPECT_EQ(proxy->port, c.port);
    }
  }
}

struct Outcome {
  std::optional<TransportFailure> reason;  // empty: the connection was made
  bool timed_out = false;
  std::string text;
};

Outcome connect_through(asio::io_context& io, const std::optional<OutboundProxy>& proxy,
                        std::uint16_t port, std::chrono::milliseconds timeout) {
  auto attempt = [&]() -> asio::awaitable<bool> {
    auto socket = co_await connect_via(io.get_executor(), proxy, "127.0.0.1", port, timeout);
    co_return socket.is_open();
  };
  try {
    const bool open = testing::run_on_loop(io, attempt());
    return {std::nullopt, false, open ? "" : "socket closed"};
  } catch (const OutboundConnectError& error) {
    return {error.reason(), error.timed_out(), error.what()};
  }
}

OutboundProxy proxy_at(int port) {
  return {"127.0.0.1", static_cast<std::uint16_t>(port)};
}

// What the proxy answers decides: only a proxy that cannot be reached, or that
// says it could not reach the host, may be taken for an outage.
TEST(ConnectVia, EveryAnswerOfTheProxyAndEveryFailureCarriesItsReason) {
  using Behaviour = MisbehavingPeer::Behaviour;
  using enum TransportFailure;
  const auto answering = [](const std::string& head) {
    return std::make_unique<MisbehavingPeer>(Behaviour::reply, head);
  };
  auto opened = answering("HTTP/1.1 200 Connection established\r\n\r\n");
  auto opened_old = answering("HTTP/1.0 204 No Content\r\nProxy-agent: test\r\n\r\n");
  auto extra = answering("HTTP/1.1 200 OK\r\n\r\nhello from nobody");
  auto auth = answering("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto forbidden = answering("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  auto internal = answering("HTTP/1.1 500 Internal Error\r\nContent-Length: 0\r\n\r\n");
  auto bad_gateway = answering("HTTP/1.1 502 Bad Gateway\r\n\r\n");
  auto unavailable = answering("HTTP/1.1 503 Service Unavailable\r\n\r\n");
  auto gateway_timeout = answering("HTTP/1.1 504 Gateway Timeout\r\n\r\n");
  auto garbage = answering("SSH-2.0-OpenSSH\r\n\r\n");
  auto huge = answering("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n");
  MisbehavingPeer closing(Behaviour::close);
  MisbehavingPeer silent(Behaviour::silent);
  MisbehavingPeer backlog_full(Behaviour::full_backlog);
  MisbehavingPeer target(Behaviour::silent);
  const int refused = testing::unused_tcp_port();

  struct Case {
    const char* name;
    std::optional<OutboundProxy> proxy;
    int port;
    std::chrono::milliseconds timeout;
    bool exhaust_descriptors;
    std::optional<TransportFailure> reason;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"direct", std::nullopt, target.port(), 5s, false, std::nullopt, false},
      {"direct, refused", std::nullopt, refused, 5s, false, unreachable, false},
      {"direct, no descriptors", std::nullopt, refused, 5s, true, local_resource, false},
      {"200 opens", proxy_at(opened->port()), 443, 5s, false, std::nullopt, false},
      {"any 2xx opens", proxy_at(opened_old->port()), 443, 5s, false, std::nullopt, false},
      {"bytes after 200", proxy_at(extra->port()), 443, 5s, false, protocol, false},
      {"407", proxy_at(auth->port()), 443, 5s, false, protocol, false},
      {"403", proxy_at(forbidden->port()), 443, 5s, false, protocol, false},
      {"500", proxy_at(internal->port()), 443, 5s, false, protocol, false},
      {"502", proxy_at(bad_gateway->port()), 443, 5s, false, unreachable, false},
      {"503", proxy_at(unavailable->port()), 443, 5s, false, unreachable, false},
      {"504", proxy_at(gateway_timeout->port()), 443, 5s, false, unreachable, false},
      {"not HTTP", proxy_at(garbage->port()), 443, 5s, false, protocol, false},
      {"head over the limit", proxy_at(huge->port()), 443, 5s, false, protocol, false},
      {"closed without answer", proxy_at(closing.port()), 443, 5s, false, unreachable, false},
      {"no answer", proxy_at(silent.port()), 443, 300ms, false, unreachable, true},
      {"proxy does not accept", proxy_at(backlog_full.port()), 443, 300ms, false, unreachable,
       true},
      {"proxy refused", proxy_at(refused), 443, 5s, false, unreachable, false},
      {"proxy, no descriptors", proxy_at(refused), 443, 5s, true, local_resource, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exhaust_descriptors) {
      // The same call with descriptors to spare finds nobody there.
      EXPECT_EQ(connect_through(io, c.proxy, c.port, c.timeout).reason, unreachable);
    }
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome;
    {
      std::optional<testing::DescriptorExhaustion> exhausted;
      if (c.exhaust_descriptors) {
        exhausted.emplace();
        ASSERT_EQ(exhausted->error(), EMFILE);
      }
      outcome = connect_through(io, c.proxy, static_cast<std::uint16_t>(c.port), c.timeout);
    }
    EXPECT_EQ(outcome.reason, c.reason) << outcome.text;
    EXPECT_EQ(outcome.timed_out, c.timed_out) << outcome.text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << outcome.text;
  }
}

// Through a real proxy the socket is a working tunnel, with nothing of the
// host's first words eaten by the proxy's answer.
TEST(ConnectVia, TinyproxyTunnelCarriesBytesBothWays) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  MisbehavingPeer host(MisbehavingPeer::Behaviour::reply, answer);
  testing::TinyProxy proxy({host.port()});
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    auto socket = co_await connect_via(io.get_executor(), proxy_at(proxy.port()), "127.0.0.1",
                                       static_cast<std::uint16_t>(host.port()), 5s);
    co_await asio::async_write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")),
                               asio::use_awaitable);
    std::string received(answer.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(received), asio::use_awaitable);
    co_return received;
  };
  EXPECT_EQ(testing::run_on_loop(io, exchange()), answer);
}

}  // namespace
}  // namespace zolmar::platform::net
