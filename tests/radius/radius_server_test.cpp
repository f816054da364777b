/*
 * Drives a RADIUS listener over real UDP sockets on loopback and checks what it answers, drops,
 * logs and remembers. A listener runs on an event loop in its own thread, while the test thread
 * sends datagrams through a client socket or the radclient program. A scripted handler decides by
 * user name and password, and a scripted claims object decides by packet identifier, so a
 * request's content fixes its outcome. State written on the loop thread is read through atomics or
 * through a task posted to that loop. Every listener thread has to be stopped and joined before
 * the objects it uses go away.
 */
#include "radius/radius_server.hpp"

#include "common/state_store_error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/exceptions.hpp"
#include "platform/event_loop.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "support/log_capture.hpp"
#include "support/run_command.hpp"

namespace zolmar {
namespace {

namespace radius = platform::radius;
using testing::access_request;
using testing::LogCapture;
using testing::shared_test_dictionary;
using testing::test_dictionary;

constexpr const char* SECRET = "testing123";

// Accepts the password "right", rejects others; user "boom" fails with an
// empty text, user "slow" is answered after a while on the loop, user
// "challenged" gets an Access-Challenge whose State names the run.
class ScriptedHandler : public AuthHandler {
 public:
  // Both hooks just count their calls, so a test could tell how often the protocol was started or
  // stopped without the handler doing anything else.
  void on_protocol_start() override { ++starts; }
  void on_protocol_stop() override { ++stops; }
  // The handler's own checks refuse user "unfit".
  bool admits(const RadiusRequest& request) const override { return request.username() != "unfit"; }

  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override {
    // The number is taken before anything can throw or wait, so failed and pending runs count as
    // well. The first run gets 1, and a challenge sent in it would carry "state-1". A State that
    // repeats therefore proves that the handler was not run again.
    const int run = ++runs;
    const auto user = transporter->request().username().value_or("");
    if (user == "boom")
      throw ConnectionError("upstream gone");
    // Waiting suspends this coroutine and leaves the loop free for other datagrams. The 300 ms are
    // shorter than the 400 ms a client waits by default, so a slow answer still arrives within one
    // receive.
    if (user == "slow") {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(300));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // This comes before the password check, so the challenge goes out whatever password was sent.
    if (user == "challenged") {
      transporter->send_challenge_response("", "state-" + std::to_string(run));
      co_return;
    }
    if (transporter->request().password() == "right") {
      transporter->send_accept_response(AnswerReason::second_factor_confirmed);
    } else {
      transporter->send_reject_response(AnswerReason::wrong_password);
    }
  }

  // The counters rise on the loop thread and are read directly by the test thread, hence the
  // atomics.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> runs{0};
};

// A RADIUS client's socket on loopback.
class ClientSocket {
 public:
  // The socket is not bound here. The first send makes the kernel pick a local port, which then
  // stays the same for the life of the object, so repeated sends come from one address and port as
  // real retransmissions do.
  ClientSocket() { fd_ = ::socket(AF_INET, SOCK_DGRAM, 0); }
  ~ClientSocket() { ::close(fd_); }

  void send(const std::string& datagram, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The local port, once a datagram has been sent.
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // The next datagram, or nothing within the time-out.
  std::optional<std::string> receive(
      std::chrono::milliseconds wait = std::chrono::milliseconds(400)) {
    // The wait is split into whole seconds and the remaining microseconds: 400 ms becomes 0 s and
    // 400000 us, 5000 ms becomes 5 s and 0 us. A wait of zero would switch the time-out off and
    // block until a datagram came.
    timeval timeout{static_cast<time_t>(wait.count() / 1000),
                    static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // 4096 octets is the largest RADIUS packet, so a valid reply fits without being cut.
    char buffer[4096];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A time-out and any other receive error both end up as "nothing". A datagram of zero length
    // would be returned as an empty string instead.
    if (n < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

// The result of each login record, in order; written on the loop thread.
struct RecordedResults : AuthRecordDestination {
  void write(AnswerResult result, const std::string&) override {
    results.emplace_back(to_string(result));
  }
  std::vector<std::string> results;
};

// Fixture with one listener, one client socket and one loop thread. A test calls start() with the
// settings it needs, or fills the same members itself, and TearDown() ends whichever listener was
// set up.
class ListenerTest : public ::testing::Test {
 protected:
  // Without a table: every sender, with SECRET.
  void start(std::optional<ClientTable> clients = {}, MessageAuthenticatorPolicy policy = {},
             std::shared_ptr<DuplicateCache> duplicates = nullptr,
             std::shared_ptr<DuplicateClaims> claims = nullptr) {
    LogCapture::instance();
    // The quoted name given here is what the listener puts in front of its own log lines; the test
    // of the failing handler compares against it. Without a cache or claims, null pointers are
    // passed on and duplicate detection is off.
    listener_ = std::make_shared<RADIUSAccess>(
        "Server 1 \"standard\" (:0)", clients.value_or(ClientTable::everyone(SECRET)),
        shared_test_dictionary(), handler_, "", replies(), loop_.executor(), policy,
        std::move(duplicates), std::move(claims));
    // Port 0 lets the kernel choose a free port, which the tests ask for with local_port(). The
    // socket is open before the thread starts, so a datagram sent right after start() waits in the
    // socket until the loop reads it.
    port_ = platform::UdpPort::listen(loop_.executor(), "127.0.0.1", 0, listener_);
    thread_ = std::thread([this] { loop_.run(); });
    // Drops what was logged while starting, so that a test looks at lines caused by its own
    // datagrams.
    LogCapture::instance().clear();
  }

  void TearDown() override {
    // Copes with a test that ended before the listener was up: port_ may then be null and the
    // thread not joinable. Once started, the thread has to be joined here, because destroying a
    // joinable std::thread terminates the program.
    if (port_)
      port_->stop_listening();
    loop_.stop();
    if (thread_.joinable())
      thread_.join();
  }

  // Sends the datagram and checks the raw answer before decoding it. The caller has to pass the
  // authenticator of the very request it sent, since both signatures in the answer depend on it.
  // Silence gives nullopt without a failure, so tests that expect an answer assert it themselves.
  // The checks use SECRET, so clients with other secrets cannot use this helper.
  std::optional<radius::Packet> exchange(const std::string& datagram,
                                         const radius::Authenticator& request_auth) {
    client_.send(datagram, port_->local_port());
    auto answer = client_.receive();
    if (!answer)
      return std::nullopt;
    EXPECT_TRUE(radius::verify_response_authenticator(*answer, request_auth, SECRET));
    EXPECT_EQ(radius::check_message_authenticator(*answer, SECRET, request_auth),
              radius::MessageAuthenticatorCheck::valid);
    return radius::decode(*answer, SECRET, test_dictionary());
  }

  // Sends the request without a Message-Authenticator. A test that needs a signed one encodes it
  // itself and calls the other overload.
  std::optional<radius::Packet> exchange(const radius::Packet& request) {
    return exchange(radius::encode_request(request, false), request.authenticator());
  }

  // Runs `function` on the loop thread and gives its result.
  template <typename Function>
  auto on_loop(Function function) {
    // The caller blocks in get() until the loop has run the task, so the loop must be running, and
    // calling this from the loop thread would wait forever. An exception thrown by the function
    // comes out of get() in the test thread.
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    boost::asio::post(loop_.executor(), [&task] { task(); });
    return result.get();
  }

  // Builds a fresh AuthRecords on each call but attaches the fixture's one records_ destination,
  // so the results stay readable after the settings have been handed to the listener.
  ReplySettings replies() const {
    auto records = std::make_shared<AuthRecords>(AuthRecordMetrics::detached());
    records->add_destination(records_);
    ReplySettings settings;
    settings.recording.records = std::move(records);
    settings.recording.server_number = 1;
    return settings;
  }

  // Declared first and so destroyed last, after the port, the listener and the other members that
  // were set up on its executor.
  platform::EventLoop loop_;
  std::shared_ptr<RecordedResults> records_ = std::make_shared<RecordedResults>();
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::shared_ptr<RADIUSAccess> listener_;
  std::shared_ptr<platform::UdpPort> port_;
  std::thread thread_;
  ClientSocket client_;
};

// Overwrites the length field of the RADIUS header, octets 2 and 3 with the high one first: 4097
// is 0x1001 and is written as 0x10, 0x01. The datagram's real size stays as it is, which is how
// the two can be made to disagree. It needs at least four octets.
std::string with_length(std::string datagram, std::size_t declared) {
  datagram[2] = static_cast<char>(declared >> 8);
  datagram[3] = static_cast<char>(declared & 0xff);
  return datagram;
}

TEST_F(ListenerTest, MalformedDatagramsAreDroppedAndTheListenerGoesOn) {
  start();
  const auto good = radius::encode_request(access_request(SECRET, "alice", "right"), false);
  auto accounting = access_request(SECRET, "alice", "right");
  accounting.set_code(radius::ACCOUNTING_REQUEST);
  // The header takes 20 octets, then come the attribute's type at 20 and its length at 21, so its
  // 16 value octets are 22 to 37. Flipping one bit at 25 spoils the signature and leaves the
  // packet's structure intact.
  std::string bad_ma = radius::encode_request(access_request(SECRET, "alice", "right"), true);
  bad_ma[25] ^= 0x01;  // inside the Message-Authenticator, which comes first

  struct Case {
    const char* what;
    std::string datagram;
    const char* error;  // part of the logged reason
  };
  // Each attribute case corrects the header length, so that the attribute alone is wrong: in the
  // last of them 20 + 5 octets are declared as 25, while the attribute claims 9 and has 5. The
  // explicit string sizes keep the zero octet, and the split literal stops "abc" from being read
  // as more hex digits of the escape.
  const std::vector<Case> cases = {
      {"shorter than a header", good.substr(0, 12), ""},
      {"shorter than declared", good.substr(0, good.size() - 3), ""},
      {"declared length below 20", with_length(good, 19), ""},
      {"declared length above 4096", with_length(good + std::string(4100, '\0'), 4097), ""},
      {"attribute length 0", with_length(good.substr(0, 20) + std::string("\x01\x00", 2), 22), ""},
      {"attribute length 1", with_length(good.substr(0, 20) + std::string("\x01\x01", 2), 22), ""},
      {"attribute past the end",
       with_length(good.substr(0, 20) + std::string("\x01\x09"
                                                    "abc",
                                                    5),
                   25),
       ""},
      {"accounting request", radius::encode_request(accounting, false),
       "non-AccessRequest packet on authentication socket"},
      {"wrong Message-Authenticator", bad_ma, "Message-Authenticator"},
  };
  // The log is cleared for each case, so the count of one refers to this datagram alone. Waiting
  // in vain for a reply also gives the listener time to write its line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    client_.send(c.datagram, port_->local_port());
    EXPECT_FALSE(client_.receive().has_value());
    auto drops = LogCapture::instance().matching("Dropping invalid packet from 127.0.0.1: ");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find(c.error), std::string::npos) << drops[0];
  }
  // Dropped datagrams are counted too, malformed or not, and the good request that follows takes
  // the next number.
  EXPECT_EQ(listener_->request_counter(), cases.size());

  auto answer = exchange(access_request(SECRET, "alice", "right"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_ACCEPT);
  EXPECT_EQ(listener_->request_counter(), cases.size() + 1);
}

// A Status-Server as a monitor sends it, signed unless `is_signed` is false.
std::string status_server(std::uint8_t identifier, bool is_signed = true) {
  // Each call draws a new authenticator, so two calls with the same identifier give different
  // datagrams. A test that wants a retransmission must send one string twice.
  const radius::Packet packet(test_dictionary(), radius::STATUS_SERVER, identifier,
                              radius::random_authenticator(), SECRET);
  return radius::encode_request(packet, is_signed);
}

TEST_F(ListenerTest, HostsOutsideTheWhitelistAreDroppedBeforeDecoding) {
  // The table holds a single foreign address, so the loopback client matches no entry. The three
  // datagrams would otherwise fare differently: a valid login, something that is not RADIUS and a
  // signed Status-Server.
  start(ClientTable::within({platform::AddressRange::parse("10.0.0.1")}, SECRET));
  for (const std::string& datagram :
       {radius::encode_request(access_request(SECRET, "alice", "right"), false),
        std::string("garbage"), status_server(9)}) {
    LogCapture::instance().clear();
    client_.send(datagram, port_->local_port());
    EXPECT_FALSE(client_.receive().has_value());
    // The expected list is built from the log itself: at(0) throws if the whitelist line is
    // missing, and the comparison fails if any other line was written beside it.
    EXPECT_EQ(LogCapture::instance().lines(),
              std::vector<std::string>{LogCapture::instance()
                                           .matching("Dropping packet from host: 127.0.0.1. Host "
                                                     "not found in the hosts whitelist.")
                                           .at(0)});
  }
  // Nothing was decoded: no dump, no invalid-packet line, no handler run.
  EXPECT_EQ(listener_->request_counter(), 3u);
  EXPECT_EQ(handler_->runs, 0);
}

// Three requests that end in Access-Reject for different reasons: no user name, a password that
// cannot be read, and a handler that throws. The client gets an answer each time, and the log
// tells the cases apart.
TEST_F(ListenerTest, RequestsThatCannotBeAuthenticatedAreRejected) {
  start();
  auto no_user = exchange(access_request(SECRET, "", "right"));
  ASSERT_TRUE(no_user);
  EXPECT_EQ(no_user->code(), radius::ACCESS_REJECT);
  EXPECT_TRUE(LogCapture::instance().contains(
      "Received no username from host: 127.0.0.1. Denying access."));

  // RADIUS hides a password in blocks of 16 octets, so a value of 17 cannot be a hidden password
  // and does not decode. The helper is given an empty password and the odd value is added by hand.
  auto bad_password = access_request(SECRET, "mallory", "");
  bad_password.add("User-Password", std::string(17, 'x'));
  auto answer = exchange(bad_password);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_REJECT);
  EXPECT_TRUE(LogCapture::instance().contains(
      "Cannot decode packet from: mallory. Possibly due to incorrect RADIUS Secret."));

  // The exception leaves the handler's coroutine without a response having been sent. The listener
  // turns it into a reject and logs the exception's type and text.
  auto failing = exchange(access_request(SECRET, "boom", "right"));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->code(), radius::ACCESS_REJECT);
  auto lines = LogCapture::instance().matching("Unexpected error occurred during authentication. ");
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the line is compared, which leaves open what the log writes before the
  // listener's name.
  EXPECT_TRUE(lines[0].ends_with(
      "Server 1 \"standard\" (:0) - Unexpected error occurred during authentication. "
      "ConnectionError: upstream gone"))
      << lines[0];
}

TEST_F(ListenerTest, SignedRequestsWithProxyStateAreAnsweredAndDumpsShareTheNumber) {
  start({}, {.require_message_authenticator = true, .limit_proxy_state = true});
  // Refused under this policy, but it still uses up packet number 1.
  auto unsigned_request = access_request(SECRET, "alice", "right");
  EXPECT_FALSE(exchange(unsigned_request).has_value());

  auto request = access_request(SECRET, "alice", "right");
  request.add("Proxy-State", "hop-1");
  auto answer = exchange(radius::encode_request(request, true), request.authenticator());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_ACCEPT);
  // Proxy-State has to come back unchanged, since the proxies on the way use it to match a reply
  // to their request.
  EXPECT_EQ(answer->values("Proxy-State").at(0).octets(), "hop-1");
  // The signed request is the second datagram, so the dump of the request and that of its reply
  // both carry 2. The password in the dump is masked.
  EXPECT_TRUE(LogCapture::instance().contains("Packet (2) received from 127.0.0.1"));
  EXPECT_TRUE(LogCapture::instance().contains("Sending response packet (2) to 127.0.0.1"));
  EXPECT_TRUE(LogCapture::instance().contains("User-Password: ********"));
}

TEST_F(ListenerTest, APendingRequestDoesNotHoldUpOthers) {
  start();
  // The different identifiers tell the replies apart, and the different passwords give them
  // different codes. The slow request is sent first, so a listener that handled one request at a
  // time would answer it first.
  auto slow = access_request(SECRET, "slow", "right", 1);
  auto fast = access_request(SECRET, "alice", "wrong", 2);
  client_.send(radius::encode_request(slow, false), port_->local_port());
  client_.send(radius::encode_request(fast, false), port_->local_port());
  auto first = client_.receive();
  auto second = client_.receive();
  ASSERT_TRUE(first && second);
  // The raw header is enough here: octet 0 is the code and octet 1 the identifier copied from the
  // request.
  EXPECT_EQ(static_cast<std::uint8_t>((*first)[1]), 2);  // the fast one first
  EXPECT_EQ(static_cast<std::uint8_t>((*first)[0]), radius::ACCESS_REJECT);
  EXPECT_EQ(static_cast<std::uint8_t>((*second)[1]), 1);
  EXPECT_EQ(static_cast<std::uint8_t>((*second)[0]), radius::ACCESS_ACCEPT);
}

std::uint8_t code_of(const std::string& datagram) {
  return static_cast<std::uint8_t>(datagram.at(0));
}

// Gives the first State of a reply, or an empty string when it has none.
std::string state_of(const std::string& datagram) {
  const auto reply = radius::decode(datagram, SECRET, test_dictionary());
  const auto states = reply.values("State");
  return states.empty() ? std::string() : states.front().octets();
}

TEST_F(ListenerTest, RetransmissionsAreHandledOnceAndAnsweredWithTheSameDatagram) {
  start({}, {}, std::make_shared<DuplicateCache>());
  // Encoded once and sent as the same string each time. Building the request again would give it a
  // new authenticator, and it would no longer count as a retransmission.
  const auto slow = radius::encode_request(access_request(SECRET, "slow", "right", 1), false);
  client_.send(slow, port_->local_port());
  client_.send(slow, port_->local_port());  // retransmitted while the handler waits
  // The five seconds are an upper limit that leaves room on a busy machine; receive returns as
  // soon as the reply is there.
  const auto reply = client_.receive(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(code_of(*reply), radius::ACCESS_ACCEPT);
  EXPECT_FALSE(client_.receive().has_value());  // one reply only
  EXPECT_EQ(handler_->runs, 1);
  // The number in the line is that of the retransmission, not of the first request: each datagram
  // gets its own, so the copy is 2 and the one sent after the reply is 3. The client's port is
  // part of the line as well.
  EXPECT_TRUE(LogCapture::instance().contains(
      "Ignoring retransmitted request (2) from 127.0.0.1:" + std::to_string(client_.port()) +
      ": still in progress."));

  // The reply got lost: the client sends once more and gets the same bytes.
  client_.send(slow, port_->local_port());
  const auto again = client_.receive(std::chrono::seconds(5));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *reply);
  EXPECT_EQ(handler_->runs, 1);
  EXPECT_TRUE(LogCapture::instance().contains(
      "Retransmitted request (3) from 127.0.0.1:" + std::to_string(client_.port()) +
      " was answered: sending the reply again."));

  // A challenge is resent with its State, not a new one.
  const auto challenged =
      radius::encode_request(access_request(SECRET, "challenged", "right", 2), false);
  client_.send(challenged, port_->local_port());
  const auto challenge = client_.receive(std::chrono::seconds(5));
  client_.send(challenged, port_->local_port());
  const auto resent = client_.receive(std::chrono::seconds(5));
  ASSERT_TRUE(challenge && resent);
  // The slow user's request was run 1 and its two copies caused no run, so the challenge comes
  // from run 2. Had the resend reached the handler, its State would be "state-3".
  EXPECT_EQ(state_of(*challenge), "state-2");
  EXPECT_EQ(*resent, *challenge);

  // The same identifier with a new Request Authenticator is a new request.
  auto next = exchange(access_request(SECRET, "alice", "wrong", 1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->code(), radius::ACCESS_REJECT);
  // One run each for the slow user, the challenged user and the reused identifier, out of six
  // datagrams sent.
  EXPECT_EQ(handler_->runs, 3);
  // One login record per request answered, none for the answers repeated
  // from the cache.
  EXPECT_EQ(on_loop([&] { return records_->results; }),
            (std::vector<std::string>{"accept", "challenge", "reject"}));
}

// The claims of a shared store, scripted by the request's identifier:
// 1 is won, 2 is lost to another proxy, 3 finds the store down.
class ScriptedClaims : public DuplicateClaims {
 public:
  // Notes the claim before deciding, so one that ends in an exception is recorded too. As this is
  // a coroutine, the exception reaches the listener where it awaits the result.
  boost::asio::awaitable<bool> claim(std::string client_address, std::uint8_t identifier,
                                     radius::Authenticator) override {
    claims.push_back(client_address + "/" + std::to_string(identifier));
    if (identifier == 3)
      throw StateStoreUnavailable("redis 127.0.0.1:6379", "no reply within 1 second");
    co_return identifier == 1;
  }
  std::vector<std::string> claims;  // written on the loop thread
};

TEST_F(ListenerTest, SharedClaimsDecideWhetherANewRequestIsHandled) {
  auto claims = std::make_shared<ScriptedClaims>();
  start({}, {}, std::make_shared<DuplicateCache>(), claims);
  // The runs are a running total over the cases, not per case: the first request brings it to 1,
  // and it must stay there when the claim is lost and when the store is down. Losing means
  // silence, since the other proxy answers, whereas an unavailable store means a reject.
  struct Case {
    std::uint8_t identifier;
    std::optional<int> code;  // the answer, none when dropped
    int runs;                 // of the handler, in all
    std::string line;
  };
  const std::vector<Case> cases = {
      {1, radius::ACCESS_ACCEPT, 1, ""},
      {2, std::nullopt, 1, ": another proxy handles it."},
      {3, radius::ACCESS_REJECT, 1,
       "State store unavailable (redis 127.0.0.1:6379): no reply within 1 second. Access denied "
       "for user: slow."},
  };
  std::vector<std::string> claimed;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.identifier));
    const auto slow =
        radius::encode_request(access_request(SECRET, "slow", "right", c.identifier), false);
    client_.send(slow, port_->local_port());
    // Where a reply is expected the wait is a generous limit; where none is, the full second
    // passes before the silence is accepted.
    const auto reply = client_.receive(std::chrono::seconds(c.code ? 5 : 1));
    ASSERT_EQ(reply.has_value(), c.code.has_value());
    if (reply) {
      EXPECT_EQ(code_of(*reply), *c.code);
    }
    // A retransmission to this proxy is settled here, by the local cache,
    // without a second claim.
    client_.send(slow, port_->local_port());
    (void)client_.receive(std::chrono::milliseconds(300));
    // The receive just above also takes any repeated reply off the socket, so that it cannot be
    // mistaken for the answer to the next case.
    EXPECT_EQ(handler_->runs, c.runs);
    // Each case sends its datagram twice but adds one entry here, so a second claim for the same
    // request would make the lists differ.
    claimed.push_back("127.0.0.1/" + std::to_string(c.identifier));
    EXPECT_EQ(on_loop([&] { return claims->claims; }), claimed);
    if (!c.line.empty()) {
      EXPECT_TRUE(LogCapture::instance().contains(c.line)) << c.line;
    }
  }
}

// Whatever fails a check that needs no outside work is refused or dropped
// before the shared store hears of it.
TEST_F(ListenerTest, RequestsRefusedByTheirOwnChecksClaimNothing) {
  auto claims = std::make_shared<ScriptedClaims>();
  // The policy is needed for the Proxy-State case, which would otherwise be accepted for claiming.
  // The cache and the claims are both in place, so an empty claim list is due to the checks and
  // not to a missing store.
  start({}, {.limit_proxy_state = true}, std::make_shared<DuplicateCache>(), claims);
  auto bad_password = access_request(SECRET, "mallory", "", 5);
  bad_password.add("User-Password", std::string(17, 'x'));
  auto proxy_state = access_request(SECRET, "alice", "right", 6);
  proxy_state.add("Proxy-State", std::string("ps"));
  struct Case {
    const char* name;
    std::string datagram;
    bool rejected;  // else dropped
  };
  const Case cases[] = {
      {"no user name", radius::encode_request(access_request(SECRET, "", "right", 1), false), true},
      {"a password that cannot be read", radius::encode_request(bad_password, false), true},
      {"refused by the handler's checks",
       radius::encode_request(access_request(SECRET, "unfit", "right", 2), false), true},
      {"Proxy-State without Message-Authenticator", radius::encode_request(proxy_state, false),
       false},
      {"not RADIUS", "garbage", false},
  };
  // Rejected and dropped requests are told apart by whether a reply comes: up to 5000 ms are
  // allowed for a reject, and 400 ms of silence count as a drop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.send(c.datagram, port_->local_port());
    const auto reply = client_.receive(std::chrono::milliseconds(c.rejected ? 5000 : 400));
    ASSERT_EQ(reply.has_value(), c.rejected);
    if (reply) {
      EXPECT_EQ(code_of(*reply), radius::ACCESS_REJECT);
    }
  }
  EXPECT_EQ(handler_->runs, 0);
  EXPECT_TRUE(on_loop([&] { return claims->claims; }).empty());
  // One that passes them is claimed.
  const auto fit = access_request(SECRET, "alice", "right", 1);
  ASSERT_TRUE(exchange(radius::encode_request(fit, false), fit.authenticator()));
  EXPECT_EQ(on_loop([&] { return claims->claims; }), std::vector<std::string>{"127.0.0.1/1"});
}

TEST_F(ListenerTest, WithoutDuplicateDetectionEveryRetransmissionIsHandled) {
  // No cache is passed, so two identical datagrams are two separate requests, and both get an
  // answer from the handler.
  start();
  const auto slow = radius::encode_request(access_request(SECRET, "slow", "right", 1), false);
  client_.send(slow, port_->local_port());
  client_.send(slow, port_->local_port());
  EXPECT_TRUE(client_.receive(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(client_.receive(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(handler_->runs, 2);

  const auto challenged =
      radius::encode_request(access_request(SECRET, "challenged", "right", 2), false);
  client_.send(challenged, port_->local_port());
  const auto challenge = client_.receive(std::chrono::seconds(5));
  client_.send(challenged, port_->local_port());
  const auto second = client_.receive(std::chrono::seconds(5));
  ASSERT_TRUE(challenge && second);
  // The two slow runs took numbers 1 and 2, so the challenges are runs 3 and 4. The client gets a
  // different State for the same request, unlike in the test with a cache.
  EXPECT_EQ(state_of(*challenge), "state-3");
  EXPECT_EQ(state_of(*second), "state-4");
}

TEST_F(ListenerTest, DroppedPacketsAndTheListenersOwnRejectsStayOutOfTheDuplicateCache) {
  // The test keeps its own pointer to the cache, so it can ask for the size. It does so on the
  // loop thread, where the listener works with it.
  auto cache = std::make_shared<DuplicateCache>();
  start({}, {.require_message_authenticator = true}, cache);
  const auto unsigned_request = access_request(SECRET, "alice", "right", 1);
  client_.send(radius::encode_request(unsigned_request, false), port_->local_port());
  EXPECT_FALSE(client_.receive().has_value());
  EXPECT_TRUE(LogCapture::instance().contains(
      "Dropping invalid packet from 127.0.0.1: Message-Authenticator required but missing"));
  client_.send("garbage", port_->local_port());
  EXPECT_FALSE(client_.receive().has_value());
  EXPECT_EQ(on_loop([&] { return cache->size(); }), 0u);

  // Requests the listener rejects itself are rejected again when resent:
  // anyone can send them, and keeping their replies would let anyone fill
  // the cache.
  auto bad_password = access_request(SECRET, "mallory", "", 3);
  bad_password.add("User-Password", std::string(17, 'x'));
  // Both are signed, because under this policy an unsigned one would be dropped before the user
  // name or password mattered. Each is sent twice as the same bytes, which is what a cached reply
  // would need to match.
  for (const auto& request : {radius::encode_request(access_request(SECRET, "", "right", 2), true),
                              radius::encode_request(bad_password, true)}) {
    client_.send(request, port_->local_port());
    const auto reject = client_.receive(std::chrono::seconds(5));
    client_.send(request, port_->local_port());
    const auto again = client_.receive(std::chrono::seconds(5));
    ASSERT_TRUE(reject && again);
    EXPECT_EQ(code_of(*reject), radius::ACCESS_REJECT);
    EXPECT_EQ(code_of(*again), radius::ACCESS_REJECT);
  }
  // The log is not cleared in this test, so two lines for each reason mean that both copies went
  // through the checks. A reply from the cache would have left one.
  EXPECT_EQ(LogCapture::instance().matching("Received no username from host").size(), 2u);
  EXPECT_EQ(LogCapture::instance().matching("Cannot decode packet from: mallory.").size(), 2u);
  EXPECT_EQ(on_loop([&] { return cache->size(); }), 0u);

  // A request that reaches the handler is remembered with its reply.
  const auto handled = access_request(SECRET, "alice", "wrong", 4);
  const auto answer = exchange(radius::encode_request(handled, true), handled.authenticator());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_REJECT);
  EXPECT_EQ(on_loop([&] { return cache->size(); }), 1u);
}

// Status-Server is answered by the listener itself, each time it comes, when
// it is signed; the handler never sees it and the duplicate cache keeps
// nothing of it.
TEST_F(ListenerTest, SignedStatusServerIsAnsweredByTheListenerAlone) {
  // A cache is passed although nothing should enter it, so that its size of 0 at the end says
  // something.
  auto cache = std::make_shared<DuplicateCache>();
  start({}, {}, cache);
  std::string wrong = status_server(2);
  wrong[25] ^= 0x01;  // inside the Message-Authenticator, which comes first
  struct Case {
    const char* what;
    std::string datagram;
    const char* drop;  // the logged reason, or nullptr when answered
  };
  const std::vector<Case> cases = {
      {"signed", status_server(1), nullptr},
      {"unsigned", status_server(2, false), "Status-Server without Message-Authenticator"},
      {"wrong Message-Authenticator", wrong, "invalid Message-Authenticator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer is checked against the request's authenticator, but status_server() hands out
    // just the encoded bytes, so it is read back from them. The dropped cases decode as well but
    // make no use of it.
    const auto authenticator =
        radius::decode(c.datagram, SECRET, test_dictionary()).authenticator();
    // Twice: a retransmitted Status-Server is answered again, not from a cache.
    for (int round = 0; round < 2; ++round) {
      // Cleared in each round, so a line from the first round cannot satisfy the check in the
      // second.
      LogCapture::instance().clear();
      if (c.drop) {
        client_.send(c.datagram, port_->local_port());
        EXPECT_FALSE(client_.receive().has_value());
        EXPECT_TRUE(LogCapture::instance().contains(
            std::string("Dropping invalid packet from 127.0.0.1: ") + c.drop));
        continue;
      }
      const auto answer = exchange(c.datagram, authenticator);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->code(), radius::ACCESS_ACCEPT);
      EXPECT_EQ(answer->identifier(), 1);
      EXPECT_TRUE(LogCapture::instance().contains("Status-Server (") &&
                  LogCapture::instance().contains(": answering that the server is alive."));
    }
  }
  EXPECT_EQ(handler_->runs, 0);
  EXPECT_EQ(on_loop([&] { return cache->size(); }), 0u);
}

// A listener on a loop of its own, for tests that need several settings.
struct RunningListener {
  // Starts listening at once, with the given policy and without duplicate cache, claims or login
  // records. The thread is started last, when the listener and port it serves are in place.
  explicit RunningListener(MessageAuthenticatorPolicy policy) {
    LogCapture::instance();
    listener = std::make_shared<RADIUSAccess>("Server 1", ClientTable::everyone(SECRET),
                                              shared_test_dictionary(), handler, "",
                                              ReplySettings{}, loop.executor(), policy);
    port = platform::UdpPort::listen(loop.executor(), "127.0.0.1", 0, listener);
    thread = std::thread([this] { loop.run(); });
  }
  // The join has to come after the loop is stopped, as run() would otherwise go on, and before the
  // members are destroyed, as the thread still uses the loop.
  ~RunningListener() {
    port->stop_listening();
    loop.stop();
    thread.join();
  }

  platform::EventLoop loop;
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::shared_ptr<RADIUSAccess> listener;
  std::shared_ptr<platform::UdpPort> port;
  std::thread thread;
};

TEST(MessageAuthenticatorPolicyTest, UnsignedRequestsAreDroppedAsInvalidPacketsByPolicy) {
  const MessageAuthenticatorPolicy off{};
  const MessageAuthenticatorPolicy required{.require_message_authenticator = true};
  const MessageAuthenticatorPolicy limited{.limit_proxy_state = true};
  struct Case {
    const char* what;
    MessageAuthenticatorPolicy policy;
    bool proxy_state;
    bool is_signed;
    const char* drop;  // the logged reason, or nullptr when answered
  };
  // The policies are tried from both sides. With Proxy-State limited, an unsigned request fails if
  // it carries the attribute and passes if it does not, and a signature lets it pass with it. When
  // a signature is required, Proxy-State makes no difference to the signed request.
  const Case cases[] = {
      {"off, unsigned with Proxy-State", off, true, false, nullptr},
      {"required, unsigned", required, false, false, "Message-Authenticator required but missing"},
      {"required, signed", required, true, true, nullptr},
      {"limited, unsigned with Proxy-State", limited, true, false,
       "Proxy-State without Message-Authenticator"},
      {"limited, unsigned without Proxy-State", limited, false, false, nullptr},
      {"limited, signed with Proxy-State", limited, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new listener for each case, since the policy is fixed when it is built. The handler is new
    // too, so its run count starts at 0, and so is the client socket, so a late reply cannot reach
    // the next case.
    RunningListener running(c.policy);
    LogCapture::instance().clear();
    auto request = access_request(SECRET, "alice", "right");
    if (c.proxy_state)
      request.add("Proxy-State", "hop-1");
    ClientSocket client;
    client.send(radius::encode_request(request, c.is_signed), running.port->local_port());
    const auto reply =
        client.receive(c.drop ? std::chrono::milliseconds(400) : std::chrono::milliseconds(5000));
    if (c.drop) {
      EXPECT_FALSE(reply.has_value());
      EXPECT_TRUE(LogCapture::instance().contains(
          std::string("Dropping invalid packet from 127.0.0.1: ") + c.drop));
      EXPECT_EQ(running.handler->runs, 0);
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(code_of(*reply), radius::ACCESS_ACCEPT);
    }
  }
}

// Runs radclient, a real RADIUS client, against the listener. It checks the
// Response Authenticator and the Message-Authenticator of every reply, and
// the expected-reply file checks the code and attributes.
testing::CommandRun radclient(std::uint16_t port, const std::string& request,
                              const std::string& expected, const std::string& command_name = "auth",
                              const std::string& secret = SECRET,
                              const std::string& server = "127.0.0.1") {
  // Process id and port keep the directories of test processes running side by side apart. Calls
  // within one test reuse the name, which works because the directory is removed after each run.
  auto dir = std::filesystem::temp_directory_path() /
             ("zolmar-radclient-" + std::to_string(::getpid()) + "-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  // The streams are temporaries, closed and flushed at the end of each statement, so both files
  // are complete before radclient reads them.
  std::ofstream(dir / "request") << request;
  std::ofstream(dir / "expected") << expected;
  const std::string command = "radclient -x -r 1 -t 2 -f " + (dir / "request").string() + ":" +
                              (dir / "expected").string() +
                              (server.find(':') == std::string::npos ? " " : " -6 [") + server +
                              (server.find(':') == std::string::npos ? ":" : "]:") +
                              std::to_string(port) + " " + command_name + " " + secret;
  testing::CommandRun run = testing::run_command(command);
  std::filesystem::remove_all(dir);
  return run;
}

// The same fixture under a suite name of its own, so the tests that need the radclient program can
// be selected or left out by a filter.
class RadclientTest : public ListenerTest {};

TEST_F(RadclientTest, RealClientAcceptsOurAcceptsAndRejects) {
  LogCapture::instance();
  handler_ = std::make_shared<ScriptedHandler>();
  // Set up by hand, as start() has no parameter for the Class attribute. The fixture's members are
  // used, so TearDown() stops this listener as well.
  listener_ = std::make_shared<RADIUSAccess>(
      "Server 1", ClientTable::everyone(SECRET), shared_test_dictionary(), handler_, "",
      ReplySettings{.radius_class_attr = "vpn-users"}, loop_.executor());
  port_ = platform::UdpPort::listen(loop_.executor(), "127.0.0.1", 0, listener_);
  thread_ = std::thread([this] { loop_.run(); });

  // The operators in the expected reply differ: == compares the value, while =* asks just for the
  // attribute to be present, since the signature cannot be known beforehand. The expected Class is
  // the configured radius_class_attr in octets.
  auto accepted = radclient(port_->local_port(),
                            "User-Name = \"alice\"\nUser-Password = \"right\"\n"
                            "Proxy-State = 0x6869\nProxy-State = 0x7468657265\n"
                            "Message-Authenticator = 0x00\n",
                            "Response-Packet-Type == Access-Accept\nMessage-Authenticator =* 0x00\n"
                            "Class == 0x76706e2d7573657273\n"
                            "Proxy-State == 0x6869\nProxy-State == 0x7468657265\n");
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  // Both Proxy-States come back, in the order sent.
  auto first = accepted.output.find("Proxy-State = 0x6869");
  auto second = accepted.output.find("Proxy-State = 0x7468657265", first);
  EXPECT_NE(first, std::string::npos) << accepted.output;
  EXPECT_NE(second, std::string::npos) << accepted.output;

  auto rejected =
      radclient(port_->local_port(), "User-Name = \"alice\"\nUser-Password = \"wrong\"\n",
                "Response-Packet-Type == Access-Reject\nMessage-Authenticator =* 0x00\n"
                "Reply-Message == \"Login failed.\"\n");
  EXPECT_EQ(rejected.status, 0) << rejected.output;
  // The Class attribute belongs to an accept, so a reject under the same settings must not carry
  // it.
  EXPECT_EQ(rejected.output.find("Class"), std::string::npos) << rejected.output;
}

TEST_F(RadclientTest, RealClientGetsAnAnswerToStatusServer) {
  start();
  // The last argument makes radclient send a Status-Server instead of a login. It has no user name
  // or password, and the request must be signed to be answered.
  const auto status = radclient(port_->local_port(), "Message-Authenticator = 0x00\n",
                                "Response-Packet-Type == Access-Accept\n"
                                "Message-Authenticator =* 0x00\n",
                                "status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("Received Access-Accept"), std::string::npos) << status.output;
  EXPECT_EQ(handler_->runs, 0);
}

// One dual-stack listener, three clients with secrets of their own: each
// is answered with its secret, a request signed with another client's
// secret or from outside every entry is dropped, and lines name the client.
TEST_F(RadclientTest, EachClientIsCheckedAndAnsweredWithItsOwnSecret) {
  LogCapture::instance();
  // The address text serves both as the entry's label and as the range parsed from it, so a single
  // host and a network are written the same way.
  auto entry = [](const char* address, const char* secret, const char* name) {
    return ClientConfig{address, platform::AddressRange::parse(address), secret, name, {}};
  };
  handler_ = std::make_shared<ScriptedHandler>();
  listener_ = std::make_shared<RADIUSAccess>(
      "Server 1",
      ClientTable::of({entry("127.0.0.2", "gateway-secret", "vpn-gw-1"),
                       entry("127.0.0.0/30", "switch-secret", "switches"),
                       entry("::1", "v6-secret", "v6-host")}),
      shared_test_dictionary(), handler_, "", ReplySettings{}, loop_.executor());
  // On a dual-stack socket IPv4 senders show up as mapped IPv6 addresses, such as
  // ::ffff:127.0.0.2. They must still match the IPv4 entries and be logged in plain form, which
  // the lines checked below show.
  port_ = platform::UdpPort::listen(loop_.executor(), "::", 0, listener_);
  thread_ = std::thread([this] { loop_.run(); });
  const std::uint16_t port = port_->local_port();
  auto login_from = [&](const char* source, const char* secret) {
    return radclient(port,
                     std::string("User-Name = \"alice\"\nUser-Password = \"right\"\n"
                                 "Message-Authenticator = 0x00\nPacket-Src-IP-Address = ") +
                         source + "\n",
                     "Response-Packet-Type == Access-Accept\n", "auth", secret);
  };
  struct Case {
    const char* source;
    const char* secret;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.2", "gateway-secret", true},  {"127.0.0.3", "switch-secret", true},
      {"127.0.0.3", "gateway-secret", false}, {"127.0.0.2", "switch-secret", false},
      {"127.0.0.4", "switch-secret", false},
  };
  for (const Case& c : cases) {
    const auto run = login_from(c.source, c.secret);
    // radclient exits with 0 when the expected reply came, and with another status when it gave up
    // waiting, so the exit status stands for "answered".
    EXPECT_EQ(run.status == 0, c.answered) << c.source << " " << c.secret << "\n" << run.output;
  }
  // Only the two answered logins reached the handler; a wrong secret or an unknown address stops a
  // request before that.
  EXPECT_EQ(handler_->runs, 2);
  EXPECT_TRUE(LogCapture::instance().contains("received from vpn-gw-1 (127.0.0.2)"));
  EXPECT_TRUE(LogCapture::instance().contains("received from switches (127.0.0.3)"));
  EXPECT_TRUE(LogCapture::instance().contains("Dropping invalid packet from switches (127.0.0.3)"));
  EXPECT_TRUE(LogCapture::instance().contains("Dropping packet from host: 127.0.0.4."));

  // IPv6: a login and Status-Server to [::1].
  const auto v6 = radclient(port,
                            "User-Name = \"alice\"\nUser-Password = \"right\"\n"
                            "Message-Authenticator = 0x00\n",
                            "Response-Packet-Type == Access-Accept\n", "auth", "v6-secret", "::1");
  EXPECT_EQ(v6.status, 0) << v6.output;
  const auto status =
      radclient(port, "Message-Authenticator = 0x00\n", "Response-Packet-Type == Access-Accept\n",
                "status", "v6-secret", "::1");
  EXPECT_EQ(status.status, 0) << status.output;
  // The IPv6 login adds one run to the two from before, and the Status-Server adds none.
  EXPECT_EQ(handler_->runs, 3);
  EXPECT_TRUE(LogCapture::instance().contains("received from v6-host (::1)"));
}

}  // namespace
}  // namespace zolmar
