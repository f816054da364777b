#include "platform/net/client_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/connect_tcp.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/no_throw.hpp"
#include "support/run_on_loop.hpp"
#include "support/test_pki.hpp"

namespace zolmar::platform::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using platform::NO_THROW;
using namespace std::chrono_literals;

std::shared_ptr<X509> read_certificate(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr)
    throw std::runtime_error("cannot open " + path);
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return std::shared_ptr<X509>(certificate, X509_free);
}

// Serves one connection: a plain "STARTTLS" line answered with "GO", then
// TLS, then echoes one line back with a prefix.
asio::awaitable<void> serve_starttls(tcp::acceptor& acceptor, ssl::context& context) {
  auto [accept_error, socket] = co_await acceptor.async_accept(NO_THROW);
  if (accept_error)
    co_return;
  asio::streambuf plain;
  auto [read_error, line_size] = co_await asio::async_read_until(socket, plain, '\n', NO_THROW);
  if (read_error)
    co_return;
  co_await asio::async_write(socket, asio::buffer(std::string("GO\n")), NO_THROW);
  ssl::stream<tcp::socket&> tls(socket, context);
  auto [handshake_error] = co_await tls.async_handshake(ssl::stream_base::server, NO_THROW);
  if (handshake_error)
    co_return;
  asio::streambuf secure;
  auto [tls_read_error, size] = co_await asio::async_read_until(tls, secure, '\n', NO_THROW);
  if (tls_read_error)
    co_return;
  std::string line(asio::buffers_begin(secure.data()), asio::buffers_begin(secure.data()) + size);
  co_await asio::async_write(tls, asio::buffer("echo:" + line), NO_THROW);
}

class ClientStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  ClientStreamTest() {
    server_context_.use_certificate_chain_file(pki_->pem("server"));
    server_context_.use_private_key_file(pki_->key("server"), ssl::context::pem);
  }

  struct Outcome {
    boost::system::error_code handshake;
    std::string verify_failure;
    std::string answer;  // the server's echo once TLS is up
  };

  // Connects, asks for StartTLS in the clear, switches to TLS naming the
  // server `host`, then sends a line and reads the server's answer.
  asio::awaitable<Outcome> exchange(ssl::context& client_context, std::string host) {
    ClientStream stream(co_await connect_tcp(io_.get_executor(), "127.0.0.1",
                                             acceptor_.local_endpoint().port(), 5s));
    auto [write_error, written] = co_await stream.write(asio::buffer(std::string("STARTTLS\n")));
    EXPECT_FALSE(write_error);
    std::array<char, 3> go{};
    std::size_t got = 0;
    while (got < go.size()) {
      auto [ec, size] = co_await stream.read_some(asio::buffer(go.data() + got, go.size() - got));
      EXPECT_FALSE(ec);
      if (ec)
        co_return Outcome{};
      got += size;
    }
    EXPECT_EQ(std::string(go.data(), go.size()), "GO\n");
    EXPECT_FALSE(stream.is_tls());
    Outcome outcome;
    outcome.handshake = co_await stream.start_tls(client_context, host);
    outcome.verify_failure = stream.verify_failure();
    EXPECT_TRUE(stream.is_tls());
    if (outcome.handshake)
      co_return outcome;
    co_await stream.write(asio::buffer(std::string("secret\n")));
    std::array<char, 64> buffer{};
    while (outcome.answer.find('\n') == std::string::npos) {
      auto [ec, size] = co_await stream.read_some(asio::buffer(buffer));
      if (ec)
        break;
      outcome.answer.append(buffer.data(), size);
    }
    stream.close();
    co_return outcome;
  }

  Outcome run(ssl::context& client_context, const std::string& host) {
    asio::co_spawn(io_, serve_starttls(acceptor_, server_context_), asio::detached);
    return testing::run_on_loop(io_, exchange(client_context, host));
  }

  static testing::TestPki* pki_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  ssl::context server_context_{ssl::context::tls_server};
};

testing::TestPki* ClientStreamTest::pki_ = nullptr;

TEST_F(ClientStreamTest, PlainConnectionSwitchesToTlsInPlace) {
  // The trust roots from a PEM file, and as certificates loaded beforehand.
  std::vector<ssl::context> contexts;
  contexts.push_back(make_tls_client_context(pki_->pem("ca")));
  contexts.push_back(make_tls_client_context(std::vector<std::shared_ptr<X509>>{
      read_certificate(pki_->pem("other-ca")), read_certificate(pki_->pem("ca"))}));
  for (auto& context : contexts) {
    const Outcome outcome = run(context, "127.0.0.1");
    EXPECT_FALSE(outcome.handshake) << outcome.handshake.message();
    EXPECT_EQ(outcome.verify_failure, "");
    EXPECT_EQ(outcome.answer, "echo:secret\n");
  }
}

TEST_F(ClientStreamTest, ServerThatCannotBeVerifiedIsRefusedAndSaysWhy) {
  struct Case {
    std::string name;
    std::function<ssl::context()> trust;
    std::string host;
    std::string verify_failure;  // "" when any non-empty text will do
  };
  const std::vector<Case> cases = {
      {"certificate names another host", [] { return make_tls_client_context(pki_->pem("ca")); },
       "other.test", ""},
      {"certificate names another address", [] { return make_tls_client_context(pki_->pem("ca")); },
       "127.0.0.2", ""},
      {"issuer not trusted", [] { return make_tls_client_context(pki_->pem("other-ca")); },
       "127.0.0.1", "unable to get local issuer certificate"},
      {"system store only",
       [] { return make_tls_client_context(std::vector<std::shared_ptr<X509>>{}); }, "127.0.0.1",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context context = c.trust();
    const Outcome outcome = run(context, c.host);
    EXPECT_TRUE(outcome.handshake);
    EXPECT_EQ(outcome.answer, "");
    if (c.verify_failure.empty()) {
      EXPECT_NE(outcome.verify_failure, "");
    } else {
      EXPECT_EQ(outcome.verify_failure, c.verify_failure);
    }
  }
}

}  // namespace
}  // namespace zolmar::platform::net
