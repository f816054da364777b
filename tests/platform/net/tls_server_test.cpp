#include "platform/net/tls_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/manual_timer_factory.hpp"
#include "platform/net/radius_frame.hpp"
#include "platform/net/tls_server_context.hpp"
#include "platform/no_throw.hpp"
#include "support/run_on_loop.hpp"
#include "support/test_pki.hpp"

namespace zolmar::platform::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using testing::radius_frame;
using Stream = ssl::stream<tcp::socket>;
using platform::NO_THROW;
using namespace std::chrono_literals;

struct RecordingListener : TlsServerListener {
  bool admit(const std::string& host) override {
    admitted.push_back(host);
    return admit_all;
  }
  void connection_refused(const std::string& host, std::string_view reason) override {
    refused.push_back(host + ": " + std::string(reason));
  }
  void handshake_failed(const std::string& host, std::string_view reason) override {
    handshake_failures.push_back(host + ": " + std::string(reason));
  }
  bool frame_received(std::span<const std::uint8_t> bytes, const TlsPeer& peer) override {
    frames.emplace_back(bytes.begin(), bytes.end());
    peers.push_back(peer);
    return bytes[1] != 0xEE;  // a frame with id 0xEE cannot be used
  }
  void connection_closed(const TlsPeer& peer, std::string_view reason) override {
    closed.push_back(peer.certificate_name + ": " + std::string(reason));
  }

  bool admit_all = true;
  std::vector<std::string> admitted, refused, handshake_failures, closed;
  std::vector<Bytes> frames;
  std::vector<TlsPeer> peers;
};

class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void TearDown() override {
    if (server_)
      server_->stop();
    io_.restart();
    io_.poll();
  }

  void start(TlsServerLimits limits = {}, std::vector<std::string> names = {}) {
    auto context = make_tls_server_context(
        {pki_->pem("server"), pki_->key("server"), pki_->pem("ca"), std::move(names)});
    server_ = TlsServer::listen(io_.get_executor(), "127.0.0.1", 0, context, listener_, timers_,
                                limits, [this](std::string_view where, std::exception_ptr) {
                                  escaped_.push_back(std::string(where));
                                });
  }

  // A client context presenting `certificate` ("" for none).
  std::shared_ptr<ssl::context> client_context(const std::string& certificate) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->load_verify_file(pki_->pem("ca"));
    context->set_verify_mode(ssl::verify_peer);
    if (!certificate.empty()) {
      context->use_certificate_chain_file(pki_->pem(certificate));
      context->use_private_key_file(pki_->key(certificate), ssl::context::pem);
    }
    contexts_.push_back(context);
    return context;
  }

  // A client connected to the server; the handshake is done on the client's
  // side (with TLS 1.3 the server may still refuse the certificate after it).
  std::unique_ptr<Stream> connect(const std::string& certificate = "client") {
    auto context = client_context(certificate);
    return testing::run_on_loop(io_, [&]() -> asio::awaitable<std::unique_ptr<Stream>> {
      auto stream = std::make_unique<Stream>(io_.get_executor(), *context);
      co_await stream->lowest_layer().async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->local_port()),
          asio::use_awaitable);
      co_await stream->async_handshake(ssl::stream_base::client, NO_THROW);
      co_return stream;
    }());
  }

  void write(Stream& stream, const Bytes& bytes) {
    testing::run_on_loop(io_, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
    }());
  }

  // Reads `size` bytes; an empty result when the stream ended first.
  Bytes read(Stream& stream, std::size_t size) {
    return testing::run_on_loop(io_, [&]() -> asio::awaitable<Bytes> {
      Bytes bytes(size);
      auto [error, n] = co_await asio::async_read(stream, asio::buffer(bytes), NO_THROW);
      if (error)
        bytes.clear();
      co_return bytes;
    }());
  }

  // Runs the loop until `done` holds (or ten seconds have passed).
  bool run_until(const std::function<bool()>& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
    return done();
  }

  static testing::TestPki* pki_;
  asio::io_context io_;
  std::shared_ptr<ManualTimerFactory> timers_ = std::make_shared<ManualTimerFactory>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<TlsServer> server_;
  std::vector<std::shared_ptr<ssl::context>> contexts_;
  std::vector<std::string> escaped_;
};

testing::TestPki* TlsServerTest::pki_ = nullptr;

// Two frames in one TLS record, one frame over many records: the listener
// gets three whole frames; the replies go back in the order they were sent,
// not the order of the requests.
TEST_F(TlsServerTest, FramesWhateverTheRecordsRepliesInAnyOrder) {
  start();
  auto client = connect();
  const Bytes a = radius_frame(20, 1), b = radius_frame(300, 2), c = radius_frame(4096, 3);
  Bytes together = a;
  together.insert(together.end(), b.begin(), b.end());
  write(*client, together);
  for (std::size_t at = 0; at < c.size(); at += 7)
    write(*client, Bytes(c.begin() + static_cast<long>(at),
                         c.begin() + static_cast<long>(std::min(at + 7, c.size()))));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 3; }));
  EXPECT_EQ(listener_->frames, (std::vector<Bytes>{a, b, c}));
  const TlsPeer& peer = listener_->peers.at(0);
  EXPECT_EQ(peer.host, "127.0.0.1");
  EXPECT_EQ(peer.certificate_name, "gateway-1");
  EXPECT_EQ(peer.port, client->lowest_layer().local_endpoint().port());

  const Bytes reply_c = radius_frame(25, 3), reply_a = radius_frame(30, 1);
  EXPECT_TRUE(server_->send(peer.host, peer.port, reply_c));
  EXPECT_TRUE(server_->send(peer.host, peer.port, reply_a));
  EXPECT_EQ(read(*client, reply_c.size()), reply_c);
  EXPECT_EQ(read(*client, reply_a.size()), reply_a);
  // No connection from that port: nothing is sent anywhere.
  EXPECT_FALSE(server_->send(peer.host, static_cast<std::uint16_t>(peer.port + 1), reply_a));
  EXPECT_TRUE(listener_->handshake_failures.empty());
  EXPECT_TRUE(escaped_.empty());
}

TEST_F(TlsServerTest, ClientCertificatesRefusedAtTheHandshake) {
  struct Case {
    const char* certificate;
    std::vector<std::string> names;  // TLS client names of the server
    std::string failure;             // "" when the connection is established
  };
  const Case cases[] = {
      {"client", {}, ""},
      {"client", {"gateway-1.example.net"}, ""},  // a DNS name
      {"client", {"other", "gateway-1"}, ""},     // the common name
      {"client2",
       {"gateway-1.example.net"},
       "127.0.0.1: client certificate refused: it holds none of the permitted names"},
      {"foreign",
       {},
       "127.0.0.1: client certificate refused: unable to get local issuer certificate"},
      {"expired", {}, "127.0.0.1: client certificate refused: certificate has expired"},
      {"", {}, "peer did not return a certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " / " + std::to_string(c.names.size()) + " names");
    server_.reset();
    listener_ = std::make_shared<RecordingListener>();
    start({}, c.names);
    auto client = connect(c.certificate);
    write(*client, radius_frame(20, 9));
    if (c.failure.empty()) {
      EXPECT_TRUE(run_until([&] { return listener_->frames.size() == 1; }));
      EXPECT_TRUE(listener_->handshake_failures.empty());
    } else {
      ASSERT_TRUE(run_until([&] { return listener_->handshake_failures.size() == 1; }));
      EXPECT_NE(listener_->handshake_failures[0].find(c.failure), std::string::npos)
          << listener_->handshake_failures[0];
      EXPECT_TRUE(read(*client, 1).empty());  // closed on the client
      EXPECT_TRUE(listener_->frames.empty());
      EXPECT_EQ(server_->connections(), 0u);
    }
    server_->stop();
  }
}

// A frame the listener cannot use, or a length no frame may have, ends
// that connection only.
TEST_F(TlsServerTest, ABadFrameClosesOnlyItsConnection) {
  start();
  auto good = connect();
  struct Case {
    Bytes bytes;
    std::string reason;
  };
  const Case cases[] = {
      {Bytes{1, 1, 0, 3}, "gateway-1: frame length 3 is outside 20..4096"},
      {radius_frame(20, 0xEE), "gateway-1: a frame that cannot be used"},
  };
  for (const auto& c : cases) {
    listener_->closed.clear();
    auto bad = connect();
    write(*bad, c.bytes);
    ASSERT_TRUE(run_until([&] { return !listener_->closed.empty(); }));
    EXPECT_EQ(listener_->closed, (std::vector<std::string>{c.reason}));
    EXPECT_TRUE(read(*bad, 1).empty());
  }
  const std::size_t before = listener_->frames.size();
  write(*good, radius_frame(20, 5));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == before + 1; }));
  const TlsPeer& peer = listener_->peers.back();
  EXPECT_TRUE(server_->send(peer.host, peer.port, radius_frame(20, 5)));
  EXPECT_EQ(read(*good, 20), radius_frame(20, 5));
  EXPECT_EQ(server_->connections(), 1u);
}

TEST_F(TlsServerTest, HandshakeAndIdleTimeLimits) {
  TlsServerLimits limits;
  limits.handshake_timeout = 5s;
  limits.idle_timeout = 60s;
  start(limits);
  // A connection that never starts its handshake.
  tcp::socket silent(io_);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->local_port()));
  ASSERT_TRUE(run_until([&] { return server_->connections() == 1; }));
  timers_->advance(4900ms);
  io_.restart();
  io_.poll();
  EXPECT_TRUE(listener_->handshake_failures.empty());
  timers_->advance(100ms);
  ASSERT_TRUE(run_until([&] { return listener_->handshake_failures.size() == 1; }));
  EXPECT_EQ(listener_->handshake_failures[0], "127.0.0.1: no handshake within 5 seconds");

  // An established connection lives while frames come, and closes after a
  // quiet minute.
  auto client = connect();
  write(*client, radius_frame(20, 1));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 1; }));
  timers_->advance(59s);
  write(*client, radius_frame(20, 2));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 2; }));
  timers_->advance(59s);
  EXPECT_TRUE(listener_->closed.empty());
  timers_->advance(1s);
  ASSERT_TRUE(run_until([&] { return listener_->closed.size() == 1; }));
  EXPECT_EQ(listener_->closed[0], "gateway-1: idle for 60 seconds");
  EXPECT_TRUE(read(*client, 1).empty());
}

TEST_F(TlsServerTest, CapsOnConnectionsAndQueuedReplies) {
  TlsServerLimits limits;
  limits.max_connections_per_address = 2;
  limits.max_queued_bytes = 100;
  start(limits);
  auto first = connect();
  auto second = connect();
  auto third = connect();
  ASSERT_TRUE(run_until([&] { return listener_->refused.size() == 1; }));
  EXPECT_EQ(listener_->refused[0],
            "127.0.0.1: the limit of 2 connections from one address is reached");
  EXPECT_TRUE(read(*third, 1).empty());
  EXPECT_EQ(server_->connections(), 2u);

  // Replies pile up faster than they can be written: past 100 bytes the
  // connection is cut off.
  write(*first, radius_frame(20, 1));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 1; }));
  const TlsPeer peer = listener_->peers[0];
  EXPECT_TRUE(server_->send(peer.host, peer.port, radius_frame(40, 1)));
  EXPECT_TRUE(server_->send(peer.host, peer.port, radius_frame(40, 2)));
  EXPECT_FALSE(server_->send(peer.host, peer.port, radius_frame(40, 3)));
  EXPECT_EQ(listener_->closed,
            (std::vector<std::string>{
                "gateway-1: more than 100 bytes of replies not taken by the peer"}));
  // Its place is free again.
  auto fourth = connect();
  write(*fourth, radius_frame(20, 4));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 2; }));
  EXPECT_EQ(listener_->refused.size(), 1u);

  // Whom the owner does not admit costs no handshake.
  listener_->admit_all = false;
  auto unwelcome = connect();
  EXPECT_TRUE(read(*unwelcome, 1).empty());
  EXPECT_TRUE(listener_->handshake_failures.empty());
}

// Connections in their handshake have places of their own: silent ones from
// many addresses take places only from each other, never from an
// established connection or from a client that speaks at once.
TEST_F(TlsServerTest, HandshakesHaveTheirOwnPlaces) {
  TlsServerLimits limits;
  limits.max_connections = 2;
  limits.max_handshakes = 4;
  limits.max_handshakes_per_address = 2;
  start(limits);
  auto established = connect();
  write(*established, radius_frame(20, 1));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 1; }));

  // Ten connections that never send a byte, from five addresses.
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < 10; ++i) {
    auto socket = std::make_unique<tcp::socket>(io_, tcp::v4());
    socket->bind(tcp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(2 + i % 5)), 0));
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->local_port()));
    silent.push_back(std::move(socket));
  }
  ASSERT_TRUE(run_until([&] { return listener_->handshake_failures.size() == 6; }));
  EXPECT_EQ(server_->handshakes(), 4u);
  EXPECT_EQ(listener_->handshake_failures[0],
            "127.0.0.2: its place went to a newer connection, as 4 handshakes in all or 2 from "
            "one address were under way");

  // A certificate holder gets through; the established one goes on.
  auto newcomer = connect();
  write(*newcomer, radius_frame(20, 2));
  write(*established, radius_frame(20, 3));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 3; }));
  EXPECT_EQ(server_->handshakes(), 3u);  // the newcomer's place cost a silent one its own
  EXPECT_EQ(server_->connections(), 5u);
  EXPECT_TRUE(listener_->refused.empty());

  // With every established place taken, a further certificate holder is
  // refused at once, and the silent ones keep their places.
  auto third = connect();
  ASSERT_TRUE(run_until([&] { return listener_->refused.size() == 1; }));
  EXPECT_EQ(listener_->refused[0], "127.0.0.1: the limit of 2 connections is reached");
  EXPECT_TRUE(read(*third, 1).empty());
  EXPECT_EQ(server_->handshakes(), 3u);
  EXPECT_TRUE(escaped_.empty());
}

// Stopping: no new connections, and the replies queued by then still reach
// their clients before the connections close.
TEST_F(TlsServerTest, StopWritesWhatIsQueuedThenCloses) {
  start();
  auto client = connect();
  write(*client, radius_frame(20, 1));
  ASSERT_TRUE(run_until([&] { return listener_->frames.size() == 1; }));
  const TlsPeer peer = listener_->peers[0];
  EXPECT_TRUE(server_->send(peer.host, peer.port, radius_frame(50, 1)));
  server_->stop();
  EXPECT_FALSE(server_->listening());
  EXPECT_EQ(read(*client, 50), radius_frame(50, 1));
  EXPECT_TRUE(read(*client, 1).empty());
  EXPECT_EQ(listener_->closed, (std::vector<std::string>{"gateway-1: "}));
  EXPECT_EQ(server_->connections(), 0u);
}

}  // namespace
}  // namespace zolmar::platform::net
