/*
 * Drives the asynchronous HTTP client against servers, proxies and misbehaving peers on this host.
 * Most calls are run to their end on an io_context by run_on_loop; a call either returns a
 * response, whatever its status, or throws an HttpTransportError with a reason, which failure_of
 * turns into a value to compare. The fixture shares one plain and one TLS simulator among its
 * tests and resets them before each. Reuse of connections is read from three sides:
 * new_connections in the response, the client's idle count, and the requests the server saw.
 */
#include "platform/http/async_http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_exhaustion.hpp"
#include "support/free_port.hpp"
#include "support/misbehaving_peer.hpp"
#include "support/run_on_loop.hpp"
#include "support/tinyproxy.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::platform::http {
namespace {

namespace asio = boost::asio;
using testing::MisbehavingPeer;
using testing::ZolmarSim;
using namespace std::chrono_literals;

// Returns the HMAC-SHA256 of the body as lowercase hex, 64 characters for its 32 bytes. The
// simulator checks it against the body it receives, so it has to be made over the exact bytes
// sent.
std::string hmac_hex(const std::string& key, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: a byte 0xa7 becomes "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// Without the bundle the simulator's certificate is refused as tls_identity, which other tests use
// on purpose by passing default options.
AsyncHttpClientOptions trusting(const ZolmarSim& sim) {
  AsyncHttpClientOptions options;
  options.test_ca_bundle = sim.test_ca_bundle();
  return options;
}

// A signed call the simulated service accepts, so its scripted answer comes back.
asio::awaitable<HttpResponse> post_init(AsyncHttpClient& client, const ZolmarSim& sim,
                                        std::string body, std::chrono::milliseconds timeout = 5s) {
  // Signed and sent from the same string, which was taken by value and lives in the coroutine
  // frame. client and sim are references and must outlive the call.
  const Headers headers = {{"Accept", "application/json"},
                           {"Content-Type", "application/json"},
                           {"X-Zolmar-Signature", hmac_hex(sim.options().secret, body)}};
  co_return co_await client.post(sim.base_url() + "/api/transaction/init", headers, body, timeout);
}

// Holds copies of what the tests compare, since the exception is gone once failure_of returns.
struct Failure {
  TransportFailure reason;
  bool timed_out;
  std::string text;
};

// The failure of one call, or nothing when it got an answer.
std::optional<Failure> failure_of(asio::io_context& io, AsyncHttpClient& client,
                                  const std::string& url, std::chrono::milliseconds timeout) {
  // Catches the client's own error type alone; an exception of another type passes on and fails
  // the test.
  try {
    testing::run_on_loop(io, client.post(url, {}, "{}", timeout));
  } catch (const HttpTransportError& error) {
    return Failure{error.reason(), error.timed_out(), error.what()};
  }
  return std::nullopt;
}

// Runs the loop until `done` holds, for at most a few seconds of events.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  // An earlier run may have left the loop stopped, in which case run_one_for would not run
  // anything.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Runs at most one handler per turn and waits no longer than 100 ms for it, so done() is asked
  // again soon even when nothing happens.
  while (!done() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(100ms);
  return done();
}

class AsyncHttpClientTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the simulators are started a single time and their ports
  // stay the same from test to test.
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
  // Several tests compare the exact number of recorded requests, which holds only if those of the
  // test before are gone.
  void SetUp() override {
    plain_->reset();
    tls_->reset();
  }
  static inline ZolmarSim* plain_ = nullptr;
  static inline ZolmarSim* tls_ = nullptr;
  // A new one for each test, as the fixture object is; the simulators are static and shared.
  asio::io_context io_;
};

TEST_F(AsyncHttpClientTest, SendsBodyAndHeadersInOrderAndReturnsAnyStatusWithItsBody) {
  // An unusual status with a body that is not JSON: the client has to hand both over rather than
  // treat them as a failure.
  plain_->add_rule({{"endpoint", "init"}, {"status", 418}, {"raw", "short and stout"}});
  AsyncHttpClient client(io_.get_executor());
  const std::string body = R"({"username": "bob", "n": 1})";
  const HttpResponse response = testing::run_on_loop(io_, post_init(client, *plain_, body));
  EXPECT_EQ(response.status, 418);
  EXPECT_EQ(response.body, "short and stout");

  const auto calls = plain_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], body);
  EXPECT_TRUE(calls[0]["signature_ok"]);
  // Header names in the order sent (raw_headers alternates name, value).
  std::vector<std::string> names;
  for (size_t i = 0; i < calls[0]["raw_headers"].size(); i += 2)
    names.push_back(calls[0]["raw_headers"][i]);
  // Host and Content-Length come from the client and go first; the other three are the caller's,
  // in the order post_init lists them.
  const std::vector<std::string> expected = {"Host", "Content-Length", "Accept", "Content-Type",
                                             "X-Zolmar-Signature"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(calls[0]["raw_headers"][1], "127.0.0.1:" + std::to_string(plain_->port()));

  // A value that would smuggle in a field of its own is never sent.
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3)}) {
    // The second value is built with its length, 3, because a plain C string would end at the zero
    // byte and be harmless.
    try {
      testing::run_on_loop(io_, client.post(plain_->base_url() + "/api/transaction/init",
                                            {{"X-Note", value}}, "{}", 5s));
      ADD_FAILURE() << "sent";
    } catch (const HttpTransportError& error) {
      EXPECT_EQ(error.reason(), TransportFailure::protocol) << error.what();
    }
  }
  // Still the one request from above: both values were refused before anything reached the server.
  EXPECT_EQ(plain_->requests().size(), 1u);
}

// A login makes several calls to one service: later calls ride the connection
// the first one opened, over TLS too, and carry nothing of an earlier call.
TEST_F(AsyncHttpClientTest, LaterCallsReuseTheOpenConnectionWithTheirOwnHeaders) {
  for (ZolmarSim* sim : {plain_, tls_}) {
    SCOPED_TRACE(sim->base_url());
    AsyncHttpClient client(io_.get_executor(), trusting(*sim));
    const HttpResponse first =
        testing::run_on_loop(io_, client.post(sim->base_url() + "/api/transaction/init",
                                              {{"X-First-Only", "1"}}, "first", 5s));
    // The connection goes to the idle pool once the answer is complete, which is what the second
    // call depends on.
    EXPECT_EQ(client.idle_connections(), 1u);
    const HttpResponse second = testing::run_on_loop(io_, post_init(client, *sim, R"({"n": 2})"));
    EXPECT_EQ(first.new_connections, 1);
    // Zero new connections means that the pooled one was used, together with its TLS session in
    // the https round.
    EXPECT_EQ(second.new_connections, 0);
    EXPECT_EQ(second.status, 200);

    const auto calls = sim->requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["body"], R"({"n": 2})");
    EXPECT_TRUE(calls[1]["signature_ok"]);
    // Steps by two over the names. The first call's extra header would show here if request state
    // stayed with the connection.
    for (size_t i = 0; i < calls[1]["raw_headers"].size(); i += 2)
      EXPECT_NE(calls[1]["raw_headers"][i], "X-First-Only");
    sim->reset();
  }
}

// Calls overlap on the loop's one thread: eight calls the service holds for
// half a second each take about half a second together. The pool then keeps
// no more of their connections than it is allowed.
TEST_F(AsyncHttpClientTest, ManyCallsInFlightAtOnceOnOneThread) {
  tls_->add_rule({{"endpoint", "init"}, {"delay_ms", 500}});
  AsyncHttpClientOptions options = trusting(*tls_);
  // Smaller than the eight calls below, so that some connections have to be dropped when the
  // answers are in.
  options.max_idle_connections_per_host = 3;
  AsyncHttpClient client(io_.get_executor(), options);
  std::vector<std::future<HttpResponse>> answers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    // Spawning only queues the call. All eight are started before run_until first turns the loop,
    // so they are in flight together.
    answers.push_back(asio::co_spawn(
        io_, post_init(client, *tls_, R"({"username": "user)" + std::to_string(i) + R"("})"),
        asio::use_future));
  }
  ASSERT_TRUE(run_until(io_, [&] {
    return std::all_of(answers.begin(), answers.end(), [](auto& answer) {
      return answer.wait_for(0s) == std::future_status::ready;
    });
  }));
  // One after another the calls would take 8 x 0.5 = 4 s, so anything below 2.5 s means they
  // overlapped.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  for (auto& answer : answers) {
    const HttpResponse response = answer.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(nlohmann::json::parse(response.body)["status"], "OK");
    // No connection was idle when the calls began, so each had to open its own.
    EXPECT_EQ(response.new_connections, 1);
  }
  EXPECT_EQ(tls_->requests().size(), 8u);
  // Eight connections were opened and the limit is three, so five were closed instead of kept.
  EXPECT_EQ(client.idle_connections(), 3u);
}

TEST_F(AsyncHttpClientTest, SlowAnswerIsATimeOutAtTheGivenLimit) {
  plain_->add_rule({{"endpoint", "init"}, {"delay_ms", 3000}});
  AsyncHttpClient client(io_.get_executor());
  const auto started = std::chrono::steady_clock::now();
  try {
    testing::run_on_loop(io_, post_init(client, *plain_, "{}", 300ms));
    FAIL() << "no time-out";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
    EXPECT_EQ(error.reason(), TransportFailure::unreachable);
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows the call was not given up early. The upper one lies below the 3 s delay,
  // so the client cannot have waited for the answer.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2500ms);
  // The connection the time-out cut is not kept.
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST_F(AsyncHttpClientTest, AnswerUpToTheLimitIsTakenAndOneByteMoreIsRefused) {
  AsyncHttpClient client(io_.get_executor());
  // Each rule serves one call and they are used in the order added: the first call gets exactly
  // the limit, the second one byte more.
  for (std::size_t size :
       {AsyncHttpClient::MAX_ANSWER_BYTES, AsyncHttpClient::MAX_ANSWER_BYTES + 1}) {
    plain_->add_rule({{"endpoint", "init"}, {"times", 1}, {"raw", std::string(size, 'x')}});
  }
  EXPECT_EQ(testing::run_on_loop(io_, post_init(client, *plain_, "{}")).body.size(),
            AsyncHttpClient::MAX_ANSWER_BYTES);
  try {
    testing::run_on_loop(io_, post_init(client, *plain_, "{}"));
    FAIL() << "an oversized answer was accepted";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.reason(), TransportFailure::answer_too_large);
    // An answer that is too large is a refusal, so it must not look like a time-out, although both
    // cut the answer off.
    EXPECT_FALSE(error.timed_out());
    EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos) << error.what();
  }
}

// Every way a call can fail, against real peers, with the reason it carries:
// only a service that cannot be reached may be taken for an outage.
TEST_F(AsyncHttpClientTest, EveryFailureCarriesItsReason) {
  using Behaviour = MisbehavingPeer::Behaviour;
  using enum TransportFailure;
  // Held for the whole test, because the cases below refer to the ports of these peers and they
  // must keep listening.
  const testing::ConnectionFailurePeers failing;
  MisbehavingPeer plain_http(Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  // Announces its 2000000 bytes truthfully and sends them all, so the size is the one thing wrong
  // with this answer.
  MisbehavingPeer too_large(Behaviour::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" +
                                                  std::string(2000000, 'x'));
  // Here the head is what grows: one 100000-character field and no body. It has to end in the same
  // reason as a body over the limit.
  MisbehavingPeer huge_head(
      Behaviour::reply, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100000, 'x') + "\r\n\r\n");
  MisbehavingPeer not_http(Behaviour::reply, "SSH-2.0-OpenSSH_9.2\r\n");
  // A certificate made for another host. Its case passes the matching CA bundle, so trust is given
  // and the name is left as the cause of the failure.
  testing::ZolmarSimOptions other_host;
  other_host.https = true;
  other_host.tls_cert = ZolmarSim::sim_dir() + "/certs/other-host.pem";
  other_host.tls_key = ZolmarSim::sim_dir() + "/certs/other-host.key";
  ZolmarSim other_host_sim(other_host);

  // A port nobody listens on, so that a connection is refused at once rather than left to time
  // out.
  const int refused = testing::unused_tcp_port();
  const auto at = [](const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/api/transaction/init";
  };
  struct Case {
    const char* name;
    std::string url;
    AsyncHttpClientOptions options;
    std::chrono::milliseconds timeout;
    bool exhaust_descriptors;
    TransportFailure reason;
    bool timed_out;
  };
  // Only the 300 ms cases expect timed_out; a refusal, reset or early close must be reported
  // without it. Both kinds are unreachable. The untrusted case differs from the wrong-host case by
  // its default options, which do not include the test CA.
  const std::vector<Case> cases = {
      {"connection refused", at("http", refused), {}, 5s, false, unreachable, false},
      {"name not found", "http://no-such-host.invalid/x", {}, 5s, false, unreachable, false},
      {"connect time-out",
       at("http", failing.backlog_full.port()),
       {},
       300ms,
       false,
       unreachable,
       true},
      {"no answer", at("http", failing.silent.port()), {}, 300ms, false, unreachable, true},
      {"TLS handshake without answer",
       at("https", failing.silent.port()),
       {},
       300ms,
       false,
       unreachable,
       true},
      {"reset before the answer",
       at("http", failing.resetting.port()),
       {},
       5s,
       false,
       unreachable,
       false},
      {"closed before the answer",
       at("http", failing.closing.port()),
       {},
       5s,
       false,
       unreachable,
       false},
      {"TLS handshake reset",
       at("https", failing.resetting.port()),
       {},
       5s,
       false,
       unreachable,
       false},
      {"TLS handshake closed",
       at("https", failing.closing.port()),
       {},
       5s,
       false,
       unreachable,
       false},
      {"plain HTTP answers TLS", at("https", plain_http.port()), {}, 5s, false, protocol, false},
      {"not HTTP", at("http", not_http.port()), {}, 5s, false, protocol, false},
      {"untrusted certificate", tls_->base_url() + "/x", {}, 5s, false, tls_identity, false},
      {"certificate for another host", other_host_sim.base_url() + "/x", trusting(other_host_sim),
       5s, false, tls_identity, false},
      {"answer too large", at("http", too_large.port()), {}, 5s, false, answer_too_large, false},
      {"answer head too large",
       at("http", huge_head.port()),
       {},
       5s,
       false,
       answer_too_large,
       false},
      {"not an http URL", "ftp://127.0.0.1/x", {}, 5s, false, protocol, false},
      {"descriptors exhausted", at("http", refused), {}, 5s, true, local_resource, false},
      {"descriptors exhausted, name to look up",
       "http://no-such-host.invalid/x",
       {},
       5s,
       true,
       local_resource,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncHttpClient client(io_.get_executor(), c.options);
    // A control run for the same URL. It makes sure that local_resource further down comes from
    // the missing descriptors and not from the address.
    if (c.exhaust_descriptors) {
      // The same call with descriptors to spare finds the service unreachable.
      const auto spared = failure_of(io_, client, c.url, c.timeout);
      ASSERT_TRUE(spared);
      EXPECT_EQ(spared->reason, unreachable) << spared->text;
    }
    std::optional<Failure> failure;
    const auto started = std::chrono::steady_clock::now();
    {
      // Kept in this inner block so that the shortage ends before the checks below and before the
      // next case opens its sockets.
      std::optional<testing::DescriptorExhaustion> exhausted;
      if (c.exhaust_descriptors) {
        exhausted.emplace();
        // EMFILE is the limit of this process. Without this check a shortage that did not take
        // hold would make the case test nothing.
        ASSERT_EQ(exhausted->error(), EMFILE);
      }
      failure = failure_of(io_, client, c.url, c.timeout);
    }
    ASSERT_TRUE(failure) << "the call succeeded";
    // Compared as text, so a mismatch prints the names of the reasons.
    EXPECT_EQ(to_string(failure->reason), to_string(c.reason)) << failure->text;
    EXPECT_EQ(failure->timed_out, c.timed_out) << failure->text;
    // Fails fast: a name under .invalid is not found at once, and the
    // time-outs strike at their limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << failure->text;
  }
  // Covers the untrusted certificate case: the handshake has to fail before a request is sent, so
  // the simulator must not have seen one.
  EXPECT_TRUE(tls_->requests().empty());
}

// An HTTP server whose every connection answers its first request with a
// kept-alive answer, and then treats what comes next as `after_first` says.
class OneAnswerPerConnection {
 public:
  enum class AfterFirst {
    close_at_once,      // closes the connection right after the answer
    close_on_request,   // reads the next request, then closes without a word
    cut_inside_answer,  // reads the next request, sends part of an answer, closes
  };

  explicit OneAnswerPerConnection(AfterFirst after_first) : after_first_(after_first) {
    // Bound to port 0 of the loopback address, with getsockname reading back the port the system
    // chose. All of it happens before the thread starts, so url() is valid as soon as the
    // constructor returns.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("OneAnswerPerConnection: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // An event descriptor that the destructor makes readable, to wake the thread from a poll that
    // has no time limit.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerPerConnection() {
    // Eight bytes wide because an eventfd accepts no shorter write. The thread is joined before
    // the descriptors are closed, since it may still be polling them.
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    // Takes one connection at a time and always closes it before accepting the next. A request
    // sent again on a new connection therefore meets a fresh round and gets "first".
    for (;;) {
      const int connection = accept_or_stop();
      if (connection < 0)
        return;
      if (read_request(connection)) {
        send_text(connection, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        // The order of the conditions matters. close_at_once never reads again, while the other
        // two read and count a second request; the partial answer goes out only if that request
        // arrived.
        if (after_first_ != AfterFirst::close_at_once && read_request(connection) &&
            after_first_ == AfterFirst::cut_inside_answer) {
          // Promises 10 bytes and sends 3, so the close that follows falls inside the body and the
          // client knows the answer has begun.
          send_text(connection, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nsec");
        }
      }
      ::close(connection);
    }
  }

  int accept_or_stop() {
    pollfd events[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    // The stop event is looked at first, so it wins over a connection that is waiting at the same
    // moment. A negative result ends serve().
    if (::poll(events, 2, -1) < 0 || (events[0].revents & POLLIN) != 0)
      return -1;
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // One request: its head and a Content-Length body. False when the client
  // closed or went quiet.
  bool read_request(int connection) {
    std::string request;
    char chunk[4096];
    for (;;) {
      // Searched again after every piece, because a request may arrive in several.
      const auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // When the field is missing, find gives npos, which is not below head_end, so the length
        // counts as 0. The 16 skips "Content-Length: " itself. For the body "1" the request is
        // complete at head_end + 4 + 1 bytes.
        const auto length_at = request.find("Content-Length: ");
        const std::size_t length =
            length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0;
        if (request.size() >= head_end + 4 + length) {
          // Counts complete requests only, including those that will not be answered.
          ++requests_;
          return true;
        }
      }
      pollfd readable{connection, POLLIN, 0};
      // The limit of 5 s keeps a client that holds its connection open from blocking this thread,
      // and with it the destructor, for good.
      if (::poll(&readable, 1, 5000) <= 0)
        return false;
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      // Zero means the client closed, a negative value that the read failed.
      if (n <= 0)
        return false;
      request.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // MSG_NOSIGNAL because the client may have closed already, and the SIGPIPE would end the whole
  // test process.
  static void send_text(int connection, const std::string& text) {
    (void)!::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  }

  AfterFirst after_first_;
  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  // Raised by the server thread and read by the test's thread, hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A kept-alive connection the server has closed is never used again: dropped
// as soon as the close arrives, or, if the server closes it only when the next
// request comes, that request goes once more on a new connection. A request
// the server began to answer is never sent twice.
TEST(AsyncHttpClientKeepAlive, ServerCloseOfAKeptConnection) {
  using AfterFirst = OneAnswerPerConnection::AfterFirst;
  struct Case {
    const char* name;
    AfterFirst after_first;
    bool dropped_while_idle;
    bool second_answered;
    int requests_seen;
  };
  // Closed while idle: one request on each of two connections, 2 in all. Closed on the next
  // request: the first, the one left unanswered and its repeat, 3. Closed inside the answer: the
  // first and the one that failed, 2, with no repeat.
  const std::vector<Case> cases = {
      {"closed while idle", AfterFirst::close_at_once, true, true, 2},
      {"closed on the next request", AfterFirst::close_on_request, false, true, 3},
      {"closed inside the next answer", AfterFirst::cut_inside_answer, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswerPerConnection server(c.after_first);
    asio::io_context io;
    AsyncHttpClient client(io.get_executor());
    const HttpResponse first = testing::run_on_loop(io, client.post(server.url(), {}, "1", 5s));
    EXPECT_EQ(first.body, "first");
    // The client learns of the close through the loop, so the loop has to run before the idle
    // count can drop.
    if (c.dropped_while_idle) {
      EXPECT_TRUE(run_until(io, [&] { return client.idle_connections() == 0; }));
    } else {
      EXPECT_EQ(client.idle_connections(), 1u);
    }
    const auto failure = failure_of(io, client, server.url(), 5s);
    if (c.second_answered) {
      EXPECT_FALSE(failure) << failure->text;
    } else {
      ASSERT_TRUE(failure);
      // The server went away in the middle of its answer, which counts as unreachable and not as
      // protocol.
      EXPECT_EQ(failure->reason, TransportFailure::unreachable) << failure->text;
    }
    EXPECT_EQ(server.requests(), c.requests_seen);
  }
}

TEST(AsyncHttpClientKeepAlive, ConnectionUnusedForItsLifetimeIsClosed) {
  OneAnswerPerConnection server(OneAnswerPerConnection::AfterFirst::close_on_request);
  asio::io_context io;
  AsyncHttpClientOptions options;
  // A kept connection is due to be closed as soon as the loop gets to it, so the test need not
  // wait for real time to pass.
  options.idle_lifetime = 0s;
  AsyncHttpClient client(io.get_executor(), options);
  testing::run_on_loop(io, client.post(server.url(), {}, "1", 5s));
  EXPECT_TRUE(run_until(io, [&] { return client.idle_connections() == 0; }));
  // The next call opens its own connection rather than try the closed one.
  EXPECT_EQ(testing::run_on_loop(io, client.post(server.url(), {}, "2", 5s)).new_connections, 1);
  // The server counts each request it reads, so an attempt on the old connection would have made
  // this 3.
  EXPECT_EQ(server.requests(), 2);
}

// The proxy path against a real proxy: https goes through a CONNECT tunnel and
// still checks the service's own certificate; http is relayed by the proxy.
TEST_F(AsyncHttpClientTest, CallsThroughTheOutboundProxy) {
  // Nobody listens here, yet the proxy is given the port as allowed. The call then fails because
  // the proxy cannot reach the host, not because the proxy forbids the port.
  const int down = testing::unused_tcp_port();
  testing::TinyProxy proxy({tls_->port(), plain_->port(), down});
  // Allows no port, so it turns away the CONNECT for the simulator.
  testing::TinyProxy refusing_port({});
  // Takes the options by value and adds the proxy to that copy, so the caller's trust settings are
  // kept.
  const auto via = [](const testing::TinyProxy& through, AsyncHttpClientOptions options) {
    options.proxy = net::OutboundProxy{through.host(), static_cast<std::uint16_t>(through.port())};
    return options;
  };
  // Called on the spot, so proxy_down is a set of options and not a function. The dead port serves
  // as the proxy's own address here.
  const auto proxy_down = [&] {
    AsyncHttpClientOptions options = trusting(*tls_);
    options.proxy = net::OutboundProxy{"127.0.0.1", static_cast<std::uint16_t>(down)};
    return options;
  }();

  // Answered through the tunnel, and the tunnel is kept for the next call.
  for (ZolmarSim* sim : {tls_, plain_}) {
    SCOPED_TRACE(sim->base_url());
    AsyncHttpClient client(io_.get_executor(), via(proxy, trusting(*sim)));
    const HttpResponse first = testing::run_on_loop(io_, post_init(client, *sim, R"({"n": 1})"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.new_connections, 1);
    const auto calls = sim->requests();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0]["signature_ok"]);
    EXPECT_EQ(calls[0]["endpoint"], "init");
    // Reuse is checked for the TLS simulator, where the kept connection is the tunnel together
    // with the TLS session inside it.
    if (sim == tls_) {
      EXPECT_EQ(testing::run_on_loop(io_, post_init(client, *sim, "{}")).new_connections, 0);
    }
  }

  // Forgets the calls that succeeded above, so that the empty check at the end counts the failing
  // ones alone.
  tls_->reset();
  // Tinyproxy answers 500 when it cannot reach the host, which does not say
  // the host is down: only 502, 503 and 504 do.
  using enum TransportFailure;
  struct Case {
    const char* name;
    AsyncHttpClientOptions options;
    std::string url;
    TransportFailure reason;
  };
  // A proxy that answers but refuses, or cannot reach the host, gives protocol; a proxy that is
  // down gives unreachable. The certificate case shows that the tunnel does not stand in for the
  // check of the service's identity.
  const std::vector<Case> cases = {
      {"certificate not trusted through the tunnel", via(proxy, {}), tls_->base_url() + "/x",
       tls_identity},
      {"port not allowed by the proxy", via(refusing_port, trusting(*tls_)),
       tls_->base_url() + "/x", protocol},
      {"host down behind the proxy", via(proxy, trusting(*tls_)),
       "https://127.0.0.1:" + std::to_string(down) + "/x", protocol},
      {"proxy down", proxy_down, tls_->base_url() + "/x", unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncHttpClient client(io_.get_executor(), c.options);
    const auto failure = failure_of(io_, client, c.url, 5s);
    ASSERT_TRUE(failure) << "the call succeeded";
    EXPECT_EQ(to_string(failure->reason), to_string(c.reason)) << failure->text;
    EXPECT_FALSE(failure->timed_out) << failure->text;
  }
  // No request got through in any of the four cases, the one with the untrusted certificate
  // included.
  EXPECT_TRUE(tls_->requests().empty());
}

}  // namespace
}  // namespace zolmar::platform::http
