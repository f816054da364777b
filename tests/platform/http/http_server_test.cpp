#include "platform/http/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/udp_port.hpp"
#include "support/await_condition.hpp"

namespace zolmar::platform::http {
namespace {

using namespace std::chrono_literals;

// A client on a plain blocking socket, so the test reads exactly what the
// server wrote and sees exactly when it closed.
class Client {
 public:
  // `from`: the loopback address to connect from.
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};  // longer than any wait below; a hang fails instead of blocking
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ =
        bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One response (head and a Content-Length body), or what came before EOF.
  std::string response() {
    for (;;) {
      const auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto field = pending_.find("Content-Length: ");
        if (field != std::string::npos && field < head_end)
          length = std::stoul(pending_.substr(field + 16));
        if (pending_.size() >= head_end + 4 + length) {
          std::string one = pending_.substr(0, head_end + 4 + length);
          pending_.erase(0, one.size());
          return one;
        }
      }
      if (!read_some())
        return std::exchange(pending_, {});
    }
  }
  // True when the server closes the connection, with nothing more to read.
  bool closed_by_server() { return !read_some() && pending_.empty() && !timed_out_; }

 private:
  bool read_some() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0)
      return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string pending_;
};

// The server on a loop thread of its own; the test thread is the client.
class Served {
 public:
  explicit Served(HttpServer::Settings settings = {}) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.path = "/metrics";
    settings.content_type = "text/plain; version=0.0.4; charset=utf-8";
    server_ = std::make_shared<HttpServer>(io_.get_executor(), settings,
                                           [this] { return "page " + std::to_string(++pages_); });
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Served() {
    boost::asio::post(io_, [this] { server_->stop(); });
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  std::size_t connections() {
    std::promise<std::size_t> count;
    boost::asio::post(io_, [&] { count.set_value(server_->connections()); });
    return count.get_future().get();
  }
  void stop() {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      server_->stop();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<HttpServer> server_;
  int pages_ = 0;
  std::thread thread_;
};

TEST(HttpServerTest, AnswersEachRequest) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string must_contain;
    bool closes;
  };
  const std::string big_field(9000, 'a');
  const Case cases[] = {
      {"the page", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 6\r\n\r\npage 1",
       false},
      {"a query is ignored", "GET /metrics?name[]=x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "\r\n\r\npage 1", false},
      {"HTTP/1.0 gets the page and the close", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       "page 1", true},
      {"another path", "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "",
       false},
      {"the root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "", false},
      {"another method", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET\r\n", false},
      {"HEAD is another method", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET\r\n", false},
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       "HTTP/1.1 400 Bad Request", "", true},
      {"a head over 8 KiB", "GET /metrics HTTP/1.1\r\nX-Big: " + big_field + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
      {"a body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", "", true},
      {"a chunked body",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
      {"an empty chunked body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
      {"a bad header line", "GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    Client client(served.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const std::string response = client.response();
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line) << response;
    EXPECT_NE(response.find(c.must_contain), std::string::npos) << response;
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // Kept alive: the next request on the same connection is served.
      client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(client.response().substr(0, 15), "HTTP/1.1 200 OK");
    }
  }
}

TEST(HttpServerTest, SlowAndIdleClientsAreClosedAtTheReadTimeOut) {
  HttpServer::Settings settings;
  settings.read_timeout = 300ms;
  Served served(settings);
  Client slow(served.port());
  Client idle(served.port());
  Client served_then_idle(served.port());
  slow.send("GET /met");
  served_then_idle.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served_then_idle.response().substr(0, 15), "HTTP/1.1 200 OK");
  const auto started = std::chrono::steady_clock::now();
  // A byte now and then buys no time: the limit is for the whole request.
  std::this_thread::sleep_for(150ms);
  slow.send("rics HTTP/1.1\r\n");
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(served_then_idle.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(served.connections(), 0u);
}

const std::string GET = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

bool served_ok(Client& client) {
  client.send(GET);
  return client.response().substr(0, 15) == "HTTP/1.1 200 OK";
}

// A newcomer is never turned away: the connection least worth keeping makes
// room for it, of its own address when that holds its share.
TEST(HttpServerTest, ANewcomerTakesThePlaceOfTheConnectionLeastWorthKeeping) {
  HttpServer::Settings settings;
  settings.max_connections = 3;
  settings.max_connections_per_address = 2;
  Served served(settings);
  const auto settle = [&](std::size_t open) {
    return zolmar::testing::await_condition([&] { return served.connections() == open; }, 2s,
                                            {{}, -1, 10ms});
  };
  // Every place taken by clients that were served, the first longest ago.
  Client first(served.port(), "127.0.0.2");
  ASSERT_TRUE(served_ok(first));
  std::this_thread::sleep_for(20ms);
  Client second(served.port(), "127.0.0.3");
  ASSERT_TRUE(served_ok(second));
  std::this_thread::sleep_for(20ms);
  Client third(served.port(), "127.0.0.4");
  ASSERT_TRUE(served_ok(third));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(served_ok(second));  // second is now the most recent

  Client newcomer(served.port(), "127.0.0.5");
  EXPECT_TRUE(served_ok(newcomer));
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(served_ok(second));
  EXPECT_TRUE(served_ok(third));

  // One that has sent nothing goes before any that was served, however
  // recently it came.
  Client silent(served.port(), "127.0.0.6");
  EXPECT_TRUE(newcomer.closed_by_server());  // the quietest of the three served
  ASSERT_TRUE(settle(3));
  Client next(served.port(), "127.0.0.7");
  EXPECT_TRUE(served_ok(next));
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(served_ok(second));

  // An address at its share gives up its own quietest place, not another's.
  Client own_a(served.port(), "127.0.0.8");
  ASSERT_TRUE(served_ok(own_a));
  Client own_b(served.port(), "127.0.0.8");
  ASSERT_TRUE(served_ok(own_b));
  ASSERT_TRUE(served_ok(own_a));
  Client own_c(served.port(), "127.0.0.8");
  EXPECT_TRUE(served_ok(own_c));
  EXPECT_TRUE(own_b.closed_by_server());
  EXPECT_TRUE(served_ok(own_a));
  EXPECT_EQ(served.connections(), 3u);
}

// A kept-alive connection is closed with the answer that reaches its count of
// requests, or with the first answer past its time.
TEST(HttpServerTest, KeptAliveConnectionsEndAfterTheirRequestsOrTheirTime) {
  struct Case {
    const char* name;
    std::size_t max_requests;
    std::chrono::milliseconds max_age;
    std::chrono::milliseconds pause;  // before the last request
    std::size_t answered;             // before the server closes
  };
  const Case cases[] = {
      {"the third request ends it", 3, 30s, 0ms, 3},
      {"past its time the next request ends it", 100, 200ms, 300ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer::Settings settings;
    settings.max_requests_per_connection = c.max_requests;
    settings.max_connection_age = c.max_age;
    Served served(settings);
    Client client(served.port());
    for (std::size_t i = 1; i <= c.answered; ++i) {
      if (i == c.answered)
        std::this_thread::sleep_for(c.pause);
      client.send(GET);
      const std::string response = client.response();
      ASSERT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << i;
      EXPECT_EQ(response.find("Connection: close") != std::string::npos, i == c.answered) << i;
    }
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServerTest, StopClosesTheOpenConnectionsAndThePort) {
  Served served;
  Client open(served.port());
  open.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(open.response().substr(0, 15), "HTTP/1.1 200 OK");
  served.stop();
  EXPECT_TRUE(open.closed_by_server());
  EXPECT_FALSE(Client(served.port()).connected());
}

TEST(HttpServerTest, ABindFailureNamesTheAddress) {
  Served holder;
  boost::asio::io_context io;
  HttpServer::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = holder.port();
  auto second = std::make_shared<HttpServer>(io.get_executor(), settings, [] { return ""; });
  try {
    second->start();
    FAIL() << "bound a port in use";
  } catch (const CannotListenError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Couldn't listen on 127.0.0.1:" + std::to_string(holder.port()) +
                  ": Address already in use");
  }
}

}  // namespace
}  // namespace zolmar::platform::http
