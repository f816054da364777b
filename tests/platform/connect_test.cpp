#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/connect_tcp.hpp"
#include "platform/tcp_connection.hpp"
#include "support/free_port.hpp"
#include "support/run_on_loop.hpp"

// GCC 12 mistakes the coroutine frame's own operator new/delete pair of
// Asio's awaitable for a mismatch in the coroutines below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using zolmar::testing::run_on_loop;

ConnectAttemptError connect_failure(asio::io_context& io, std::uint16_t port, double timeout) {
  auto attempt = [&]() -> asio::awaitable<void> {
    co_await connect_tcp(io.get_executor(), "127.0.0.1", port, timeout);
  };
  try {
    run_on_loop(io, attempt());
  } catch (const ConnectAttemptError& error) {
    return error;
  }
  throw std::runtime_error("the connection was made");
}

TEST(ConnectTcp, RefusedPortGivesRefusedReason) {
  asio::io_context io;
  const auto error =
      connect_failure(io, static_cast<std::uint16_t>(zolmar::testing::unused_tcp_port()), 5);
  EXPECT_EQ(error.reason(), ConnectFailure::kRefused);
  EXPECT_EQ(kind_name(error), "ConnectionRefusedError");
  EXPECT_TRUE(is_connect_attempt_error(error));
  EXPECT_NE(std::string(error.what()).find("127.0.0.1"), std::string::npos) << error.what();
}

TEST(ConnectTcp, ServerThatNeverAnswersRunsIntoTheLoopTimeout) {
  asio::io_context io;
  // A listener with a full accept queue: the kernel drops further SYNs, so a
  // new connection attempt gets no answer at all.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen(0);
  const auto port = silent.local_endpoint().port();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < 4; ++i) {
    auto filler = std::make_unique<tcp::socket>(io, tcp::v4());
    // A raw non-blocking connect: it must not wait for an answer that never comes.
    filler->native_non_blocking(true);
    ::connect(filler->native_handle(), target.data(), target.size());
    fillers.push_back(std::move(filler));
  }

  const auto started = std::chrono::steady_clock::now();
  const auto error = connect_failure(io, port, 0.3);
  EXPECT_EQ(error.reason(), ConnectFailure::kLoopTimeout) << error.what();
  EXPECT_EQ(kind_name(error), "ConnectTimeoutError");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST(ConnectTcp, SystemErrorsMapToReasons) {
  // As the system reports them.
  auto os = [](int value) {
    return boost::system::error_code(value, boost::system::system_category());
  };
  struct Case {
    boost::system::error_code code;
    ConnectFailure reason;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {os(ETIMEDOUT), ConnectFailure::kTcpTimeout, "TCPTimedOutError"},
      {os(ECONNREFUSED), ConnectFailure::kRefused, "ConnectionRefusedError"},
      {asio::error::host_not_found, ConnectFailure::kResolve, "DNSLookupError"},
      {asio::error::host_not_found_try_again, ConnectFailure::kResolve, "DNSLookupError"},
      {boost::system::errc::make_error_code(boost::system::errc::timed_out),
       ConnectFailure::kTcpTimeout, "TCPTimedOutError"},
      {os(ENETUNREACH), ConnectFailure::kOther, "ConnectError"},
      {os(EHOSTUNREACH), ConnectFailure::kOther, "ConnectError"},
  };
  for (const auto& c : cases) {
    const auto error = make_connect_attempt_error(c.code, "10.0.0.1", 389);
    EXPECT_EQ(error.reason(), c.reason) << c.code.category().name() << " " << c.code.value();
    EXPECT_EQ(kind_name(error), c.kind);
    EXPECT_EQ(std::string(error.what()), c.code.message() + " (10.0.0.1:389)");
    EXPECT_EQ(error.code(), c.code);
  }
}

// A self-signed certificate for 127.0.0.1 and localhost, made for the test.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

TestCertificate make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test server"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
           {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());

  auto to_text = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, size);
    BIO_free(bio);
    return text;
  };
  TestCertificate out{to_text([&](BIO* bio) { PEM_write_bio_X509(bio, cert); }),
                      to_text([&](BIO* bio) {
                        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                      })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Serves one connection: a plain "STARTTLS" line answered with "GO", then
// TLS, then echoes one line back with a prefix.
asio::awaitable<void> serve_starttls(tcp::acceptor& acceptor, asio::ssl::context& context) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  auto [accept_error, socket] = co_await acceptor.async_accept(kNoThrow);
  if (accept_error)
    co_return;
  asio::streambuf plain;
  auto [read_error, line_size] = co_await asio::async_read_until(socket, plain, '\n', kNoThrow);
  if (read_error)
    co_return;
  co_await asio::async_write(socket, asio::buffer(std::string("GO\n")), kNoThrow);
  asio::ssl::stream<tcp::socket&> tls(socket, context);
  auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (handshake_error)
    co_return;
  asio::streambuf secure;
  auto [tls_read_error, size] = co_await asio::async_read_until(tls, secure, '\n', kNoThrow);
  if (tls_read_error)
    co_return;
  std::string line(asio::buffers_begin(secure.data()), asio::buffers_begin(secure.data()) + size);
  co_await asio::async_write(tls, asio::buffer("echo:" + line), kNoThrow);
}

class StartTlsTest : public ::testing::Test {
 protected:
  StartTlsTest() {
    server_context_.use_certificate_chain(asio::buffer(certificate_.cert_pem));
    server_context_.use_private_key(asio::buffer(certificate_.key_pem), asio::ssl::context::pem);
    trusting_context_.add_certificate_authority(asio::buffer(certificate_.cert_pem));
  }

  // Connects, switches to TLS naming the server `server_name`, sends a line
  // and gives the server's answer.
  asio::awaitable<std::string> exchange(asio::ssl::context& client_context,
                                        std::string server_name) {
    auto socket =
        co_await connect_tcp(io_.get_executor(), "127.0.0.1", acceptor_.local_endpoint().port(), 5);
    TcpConnection connection(std::move(socket));
    co_await connection.write(asio::buffer(std::string("STARTTLS\n")));
    std::array<char, 3> go{};
    std::size_t got = 0;
    while (got < go.size())
      got += co_await connection.read_some(asio::buffer(go.data() + got, go.size() - got));
    EXPECT_EQ(std::string(go.data(), go.size()), "GO\n");
    EXPECT_FALSE(connection.is_tls());
    co_await connection.start_tls(client_context, server_name);
    EXPECT_TRUE(connection.is_tls());
    co_await connection.write(asio::buffer(std::string("secret\n")));
    std::string answer;
    std::array<char, 64> buffer{};
    while (answer.find('\n') == std::string::npos) {
      const auto size = co_await connection.read_some(asio::buffer(buffer));
      answer.append(buffer.data(), size);
    }
    connection.close();
    co_return answer;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TestCertificate certificate_ = make_certificate();
  asio::ssl::context server_context_{asio::ssl::context::tls_server};
  asio::ssl::context trusting_context_{asio::ssl::context::tls_client};
  asio::ssl::context untrusting_context_{asio::ssl::context::tls_client};
};

TEST_F(StartTlsTest, PlainConnectionSwitchesToTlsInPlace) {
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    asio::co_spawn(io_, serve_starttls(acceptor_, server_context_), asio::detached);
    EXPECT_EQ(run_on_loop(io_, exchange(trusting_context_, name)), "echo:secret\n") << name;
  }
}

TEST_F(StartTlsTest, UnverifiedServerIsRefused) {
  struct Case {
    asio::ssl::context* client;
    std::string server_name;
  };
  for (const auto& c : std::vector<Case>{{&trusting_context_, "other.test"},  // wrong name
                                         {&trusting_context_, "127.0.0.2"},
                                         {&untrusting_context_, "127.0.0.1"}}) {  // unknown CA
    asio::co_spawn(io_, serve_starttls(acceptor_, server_context_), asio::detached);
    try {
      run_on_loop(io_, exchange(*c.client, c.server_name));
      ADD_FAILURE() << c.server_name << " was accepted";
    } catch (const TlsError& error) {
      EXPECT_EQ(kind_name(error), "TLSError");
      EXPECT_FALSE(is_connect_attempt_error(error));
    }
  }
}

}  // namespace
}  // namespace zolmar::platform
