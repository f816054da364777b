/*
 * Runs HttpClient against servers on the loopback address and checks what comes back: a response
 * for an HTTP answer, or an HttpTransportError with its reason, text and time-out flag. Two
 * simulated services, one over TLS, are shared by the tests; a test scripts an answer with
 * add_rule, posts to it, then reads the recorded requests to see what was really sent. The last
 * test walks a table of failures, using peers that break the exchange, a port nobody listens on,
 * and a process with no file descriptors left.
 */
#include "platform/http/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/descriptor_exhaustion.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::platform::http {
namespace {

using testing::MisbehavingPeer;
using testing::ZolmarSim;
using namespace std::chrono_literals;

// Returns the HMAC-SHA256 of the body as 64 lower-case hex digits, two for each of the 32 digest
// bytes. The high half goes first: byte 0xaf gives 0xaf >> 4 = 10, 'a', then 0xaf & 0xf = 15, 'f'.
std::string hmac_hex(const std::string& key, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// A signed call the simulated service accepts, so its scripted answer comes back.
HttpResponse post_init(const HttpClient& client, const ZolmarSim& sim, const std::string& body,
                       std::chrono::milliseconds timeout = 5s) {
  // The signature covers the exact bytes of body, so the same string must be signed and sent. The
  // headers are listed in the order that the first test expects to find on the wire.
  return client.post(sim.base_url() + "/api/transaction/init",
                     {{"Accept", "application/json"},
                      {"Content-Type", "application/json"},
                      {"X-Zolmar-Signature", hmac_hex(sim.options().secret, body)}},
                     body, timeout);
}

// Port 0, left by the zeroed address, makes the kernel choose a free port, and getsockname reads
// back which one. The socket is closed without ever listening, so a connection to that port is
// refused.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order. Without ntohs, port 8080 (0x1F90) would read as 0x901F,
  // 36895, on a little-endian machine.
  return ntohs(addr.sin_port);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so starting the services is paid for once rather
  // than per test.
  static void SetUpTestSuite() {
    plain_ = new ZolmarSim();
    testing::ZolmarSimOptions tls;
    tls.https = true;
    tls_ = new ZolmarSim(tls);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
  }
  // Tests expect exact request counts and add their own rules, so both services have to start each
  // test free of what the previous one left.
  void SetUp() override {
    plain_->reset();
    tls_->reset();
  }
  // Static because GoogleTest builds a new fixture object for each test, while these must outlive
  // them all. The suite owns both: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline ZolmarSim* plain_ = nullptr;
  static inline ZolmarSim* tls_ = nullptr;
};

TEST_F(HttpClientTest, SendsBodyAndHeadersInOrderAndReturnsAnyStatusWithItsBody) {
  // An error status with a body that is not JSON: the client has to return both untouched instead
  // of throwing, since the exchange itself succeeded.
  plain_->add_rule({{"endpoint", "init"}, {"status", 418}, {"raw", "short and stout"}});
  HttpClient client;
  std::string body = R"({"username": "bob", "n": 1})";
  HttpResponse response = post_init(client, *plain_, body);
  EXPECT_EQ(response.status, 418);
  EXPECT_EQ(response.body, "short and stout");

  auto calls = plain_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], body);
  EXPECT_TRUE(calls[0]["signature_ok"]);
  // Header names in the order sent (raw_headers alternates name, value).
  std::vector<std::string> names;
  for (size_t i = 0; i < calls[0]["raw_headers"].size(); i += 2) {
    names.push_back(calls[0]["raw_headers"][i]);
  }
  // An absent name gives names.size(). The last of the three comparisons below therefore proves
  // that the signature header is present, and the first two then place the others before it.
  auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(position("Accept"), position("Content-Type"));
  EXPECT_LT(position("Content-Type"), position("X-Zolmar-Signature"));
  EXPECT_LT(position("X-Zolmar-Signature"), static_cast<long>(names.size()));
  // libcurl may add "Expect: 100-continue" to a POST by itself and wait for the server's go-ahead
  // before sending the body.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Expect"), 0);
}

// A login makes several calls to one service: later calls ride the connection
// the first one opened, over TLS too, and nothing of an earlier call's options
// (its headers, its body) carries over to the next.
TEST_F(HttpClientTest, LaterCallsReuseTheOpenConnectionWithTheirOwnHeaders) {
  for (ZolmarSim* sim : {plain_, tls_}) {
    SCOPED_TRACE(sim->base_url());
    HttpClient client(sim->client_options());
    // This call is unsigned and its answer is not checked; it serves to open the connection and to
    // carry a header that must not show up in the second call.
    HttpResponse first = client.post(sim->base_url() + "/api/transaction/init",
                                     {{"X-First-Only", "1"}}, "first", 5s);
    HttpResponse second = post_init(client, *sim, R"({"n": 2})");
    EXPECT_EQ(first.new_connections, 1);
    EXPECT_EQ(second.new_connections, 0);
    EXPECT_EQ(second.status, 200);

    auto calls = sim->requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["body"], R"({"n": 2})");
    EXPECT_TRUE(calls[1]["signature_ok"]);
    for (size_t i = 0; i < calls[1]["raw_headers"].size(); i += 2) {
      EXPECT_NE(calls[1]["raw_headers"][i], "X-First-Only");
    }
  }
}

TEST_F(HttpClientTest, HttpsVerifiesTheServerCertificate) {
  std::string body = R"({"username": "bob"})";
  // The test CA bundle makes the test certificate trusted.
  HttpClient trusting(tls_->client_options());
  EXPECT_EQ(post_init(trusting, *tls_, body).status, 200);

  // The default trust store does not know the test CA: refused, not a time-out.
  HttpClient by_default;
  // FAIL() records the failure and returns from the test, so a call that wrongly succeeds does not
  // reach the checks after the catch.
  try {
    post_init(by_default, *tls_, body);
    FAIL() << "an untrusted certificate was accepted";
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.timed_out());
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
  // Still the one request from the trusting client: the refused handshake ended before any HTTP
  // was sent, so neither body nor signature reached the service.
  EXPECT_EQ(tls_->requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionFailureWithTheLibraryText) {
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/x";
  try {
    client.post(url, {}, "{}", 5s);
    FAIL() << "no failure for a closed port";
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.timed_out());
    // "onnect" matches both "Connect" and "connect", so the check does not hang on the capital
    // letter in the library's text.
    EXPECT_NE(std::string(error.what()).find("onnect"), std::string::npos) << error.what();
  }
}

TEST_F(HttpClientTest, SlowAnswerIsATimeOutAtTheGivenLimit) {
  plain_->add_rule({{"endpoint", "init"}, {"delay_ms", 3000}});
  HttpClient client;
  auto started = std::chrono::steady_clock::now();
  try {
    post_init(client, *plain_, "{}", 300ms);
    FAIL() << "no time-out";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
  }
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  // The bound lies below the 3000 ms delay of the answer, which shows that the client gave up
  // rather than waited for it, and leaves 2200 ms of slack over the limit for a slow machine.
  EXPECT_LT(waited, 2500ms);
}

TEST_F(HttpClientTest, OversizedAnswerIsRefused) {
  HttpClient client;
  // The limit is inclusive: a body of exactly MAX_ANSWER_BYTES comes back whole, and one byte more
  // throws. The first rule must be used up by the first call, or the second would get the smaller
  // answer again.
  plain_->add_rule({{"endpoint", "init"},
                    {"times", 1},
                    {"raw", std::string(HttpClient::MAX_ANSWER_BYTES, 'x')}});
  EXPECT_EQ(post_init(client, *plain_, "{}").body.size(), HttpClient::MAX_ANSWER_BYTES);
  plain_->add_rule({{"endpoint", "init"},
                    {"times", 1},
                    {"raw", std::string(HttpClient::MAX_ANSWER_BYTES + 1, 'x')}});
  try {
    post_init(client, *plain_, "{}");
    FAIL() << "an oversized answer was accepted";
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.timed_out());
    EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos) << error.what();
  }
}

TEST_F(HttpClientTest, ConcurrentCallsFromManyThreadsAllGetTheirOwnAnswers) {
  HttpClient client(tls_->client_options());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, i] {
      std::string body = R"({"username": "user)" + std::to_string(i) + R"("})";
      auto response = post_init(client, *tls_, body);
      auto answer = nlohmann::json::parse(response.body);
      if (response.status == 200 && answer["status"] == "OK")
        ++ok;
    });
  }
  // Joining comes before ok is read, so all increments are in, and before the vector is destroyed,
  // since destroying a joinable std::thread terminates the process.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(tls_->requests().size(), 8u);
}

// Every way a call can fail, against real peers, with the reason it carries:
// only a service that cannot be reached may be taken for an outage.
TEST_F(HttpClientTest, EveryFailureCarriesItsReason) {
  using Behaviour = MisbehavingPeer::Behaviour;
  using enum TransportFailure;
  // The table below keeps just the port numbers of these peers, so they are locals of the test and
  // stay alive until the loop has finished.
  MisbehavingPeer backlog_full(Behaviour::full_backlog);
  MisbehavingPeer silent(Behaviour::silent);
  MisbehavingPeer resetting(Behaviour::reset);
  MisbehavingPeer closing(Behaviour::close);
  MisbehavingPeer plain_http(Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  // Content-Length matches the body, so the reply is well formed and its size is the one thing to
  // object to.
  MisbehavingPeer too_large(Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" +
                                                  std::string(2000000, 'x'));
  testing::ZolmarSimOptions other_host;
  other_host.https = true;
  other_host.tls_cert = ZolmarSim::sim_dir() + "/certs/other-host.pem";
  other_host.tls_key = ZolmarSim::sim_dir() + "/certs/other-host.key";
  // Its row uses this service's own client options, so that the host name is what fails; the
  // untrusted row before it uses default options instead.
  ZolmarSim other_host_sim(other_host);

  const int refused = unused_port();
  // A numeric address needs no name lookup, which keeps these rows to connection and protocol
  // failures.
  const auto at = [](const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/api/transaction/init";
  };
  // The time-out flag is expected separately from the reason, because unreachable covers both: a
  // refused connection has false, a silent peer true.
  struct Case {
    const char* name;
    std::string url;
    HttpClientOptions options;
    std::chrono::milliseconds timeout;
    bool exhaust_descriptors;
    TransportFailure reason;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"connection refused", at("http", refused), {}, 5s, false, unreachable, false},
      {"name not found", "http://no-such-host.invalid/x", {}, 5s, false, unreachable, false},
      {"connect time-out", at("http", backlog_full.port()), {}, 300ms, false, unreachable, true},
      {"no answer", at("http", silent.port()), {}, 300ms, false, unreachable, true},
      {"reset before the answer", at("http", resetting.port()), {}, 5s, false, unreachable, false},
      {"closed before the answer", at("http", closing.port()), {}, 5s, false, unreachable, false},
      {"TLS handshake reset", at("https", resetting.port()), {}, 5s, false, unreachable, false},
      {"TLS handshake closed", at("https", closing.port()), {}, 5s, false, unreachable, false},
      {"plain HTTP answers TLS", at("https", plain_http.port()), {}, 5s, false, protocol, false},
      {"untrusted certificate", tls_->base_url() + "/x", {}, 5s, false, tls_identity, false},
      {"certificate for another host", other_host_sim.base_url() + "/x",
       other_host_sim.client_options(), 5s, false, tls_identity, false},
      {"answer too large", at("http", too_large.port()), {}, 5s, false, answer_too_large, false},
      {"descriptors exhausted", at("http", refused), {}, 5s, true, local_resource, false},
      {"descriptors exhausted, name to look up",
       "http://no-such-host.invalid/x",
       {},
       5s,
       true,
       local_resource,
       false},
  };
  // Exhausted rows run out of descriptors for the call, after the same call
  // once with descriptors to spare, which must find the service unreachable.
  const auto reason_of = [](const HttpClient& client, const Case& c) {
    // A call that succeeds gives an empty optional, which compares unequal to any reason, so an
    // unexpected success fails the check too.
    try {
      client.post(c.url, {}, "{}", c.timeout);
    } catch (const HttpTransportError& error) {
      return std::optional(error.reason());
    }
    return std::optional<TransportFailure>();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row means no connection is carried over from an earlier one. An
    // exhausted row makes both its calls with the same client and URL, so the shortage is what
    // turns unreachable into local_resource.
    HttpClient client(c.options);
    if (c.exhaust_descriptors) {
      EXPECT_EQ(reason_of(client, c), std::optional(unreachable));
    }
    std::optional<TransportFailure> reason;
    bool timed_out = false;
    std::string text;
    const auto started = std::chrono::steady_clock::now();
    {
      // Filled for exhausted rows only, and destroyed at the end of this block, before the results
      // are checked.
      std::optional<testing::DescriptorExhaustion> exhausted;
      if (c.exhaust_descriptors) {
        exhausted.emplace();
        // EMFILE is the per-process descriptor limit. Confirming it first matters, as the row
        // would prove nothing if descriptors were still available.
        ASSERT_EQ(exhausted->error(), EMFILE);
      }
      try {
        client.post(c.url, {}, "{}", c.timeout);
      } catch (const HttpTransportError& error) {
        reason = error.reason();
        timed_out = error.timed_out();
        text = error.what();
      }
    }
    // Stops the test here because reading *reason from an empty optional is undefined.
    ASSERT_TRUE(reason) << "the call succeeded";
    EXPECT_EQ(to_string(*reason), to_string(c.reason)) << text;
    EXPECT_EQ(timed_out, c.timed_out) << text;
    // Fails fast: a name under .invalid is not found at once, and the
    // time-outs strike at their limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << text;
  }
}

}  // namespace
}  // namespace zolmar::platform::http
