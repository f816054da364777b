#include "radius/radius_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/exceptions.hpp"
#include "platform/event_loop.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

namespace radius = platform::radius;
using testing::access_request;
using testing::LogCapture;
using testing::test_dictionary;

constexpr const char* SECRET = "testing123";

// Accepts the password "right", rejects others; user "boom" fails with an
// empty text, user "slow" is answered after a while on the loop.
class ScriptedHandler : public AuthHandler {
 public:
  void on_protocol_start() override { ++starts; }
  void on_protocol_stop() override { ++stops; }

  boost::asio::awaitable<void> authenticate(
      std::shared_ptr<RadiusTransporter> transporter) override {
    const auto user = transporter->request().username().value_or("");
    if (user == "boom")
      throw ConnectionError("");
    if (user == "slow") {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(300));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (transporter->request().password() == "right") {
      transporter->send_accept_response();
    } else {
      transporter->send_reject_response();
    }
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

// A RADIUS client's socket on loopback.
class ClientSocket {
 public:
  ClientSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval timeout{0, 400'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~ClientSocket() { ::close(fd_); }

  void send(const std::string& datagram, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram, or nothing within the time-out.
  std::optional<std::string> receive() {
    char buffer[4096];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void start(std::set<std::string> whitelist = {}, MessageAuthenticatorPolicy policy = {}) {
    LogCapture::instance();
    listener_ = std::make_shared<RADIUSAccess>("Server 1 \"standard\" (:0)", SECRET,
                                               std::move(whitelist), test_dictionary(), handler_,
                                               "", "", loop_.executor(), policy);
    port_ = platform::UdpPort::listen(loop_.executor(), "127.0.0.1", 0, listener_);
    thread_ = std::thread([this] { loop_.run(); });
    LogCapture::instance().clear();
  }

  void TearDown() override {
    if (port_)
      port_->stop_listening();
    loop_.stop();
    if (thread_.joinable())
      thread_.join();
  }

  std::optional<radius::Packet> exchange(const std::string& datagram,
                                         const radius::Authenticator& request_auth) {
    client_.send(datagram, port_->local_port());
    auto answer = client_.receive();
    if (!answer)
      return std::nullopt;
    EXPECT_TRUE(radius::verify_response_authenticator(*answer, request_auth, SECRET));
    EXPECT_EQ(radius::check_message_authenticator(*answer, SECRET, request_auth),
              radius::MessageAuthenticatorCheck::Valid);
    return radius::decode(*answer, SECRET, test_dictionary());
  }

  std::optional<radius::Packet> exchange(const radius::Packet& request) {
    return exchange(radius::encode_request(request, false), request.authenticator());
  }

  platform::EventLoop loop_;
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::shared_ptr<RADIUSAccess> listener_;
  std::shared_ptr<platform::UdpPort> port_;
  std::thread thread_;
  ClientSocket client_;
};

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
  std::string bad_ma = radius::encode_request(access_request(SECRET, "alice", "right"), true);
  bad_ma[25] ^= 0x01;  // inside the Message-Authenticator, which comes first

  struct Case {
    const char* what;
    std::string datagram;
    const char* error;  // part of the logged reason
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    client_.send(c.datagram, port_->local_port());
    EXPECT_FALSE(client_.receive().has_value());
    auto drops = LogCapture::instance().matching("Dropping invalid packet from 127.0.0.1: ");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find(c.error), std::string::npos) << drops[0];
  }
  EXPECT_EQ(listener_->request_counter(), cases.size());

  auto answer = exchange(access_request(SECRET, "alice", "right"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_ACCEPT);
  EXPECT_EQ(listener_->request_counter(), cases.size() + 1);
}

TEST_F(ListenerTest, WhitelistIsCheckedAfterDecoding) {
  start({"10.0.0.1"});
  EXPECT_FALSE(exchange(access_request(SECRET, "alice", "right")).has_value());
  EXPECT_TRUE(LogCapture::instance().contains(
      "Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."));
  client_.send("garbage", port_->local_port());
  EXPECT_FALSE(client_.receive().has_value());
  EXPECT_TRUE(LogCapture::instance().contains("Dropping invalid packet from 127.0.0.1"));
}

TEST_F(ListenerTest, RequestsThatCannotBeAuthenticatedAreRejected) {
  start();
  auto no_user = exchange(access_request(SECRET, "", "right"));
  ASSERT_TRUE(no_user);
  EXPECT_EQ(no_user->code(), radius::ACCESS_REJECT);
  EXPECT_TRUE(LogCapture::instance().contains(
      "Received no username from host: 127.0.0.1. Denying access."));

  auto bad_password = access_request(SECRET, "mallory", "");
  bad_password.add("User-Password", std::string(17, 'x'));
  auto answer = exchange(bad_password);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_REJECT);
  EXPECT_TRUE(LogCapture::instance().contains(
      "Cannot decode packet from: mallory. Possibly due to incorrect RADIUS Secret."));

  auto failing = exchange(access_request(SECRET, "boom", "right"));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->code(), radius::ACCESS_REJECT);
  auto lines = LogCapture::instance().matching("Unexpected error occurred during authentication. ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "Server 1 \"standard\" (:0) - Unexpected error occurred during authentication. "
      "ConnectionError: )"))
      << lines[0];
}

TEST_F(ListenerTest, SignedRequestsWithProxyStateAreAnsweredAndDumpsShareTheNumber) {
  start({}, {.require_message_authenticator = true, .limit_proxy_state = true});
  auto unsigned_request = access_request(SECRET, "alice", "right");
  EXPECT_FALSE(exchange(unsigned_request).has_value());

  auto request = access_request(SECRET, "alice", "right");
  request.add("Proxy-State", "hop-1");
  auto answer = exchange(radius::encode_request(request, true), request.authenticator());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), radius::ACCESS_ACCEPT);
  EXPECT_EQ(answer->values("Proxy-State").at(0).octets(), "hop-1");
  EXPECT_TRUE(LogCapture::instance().contains("Packet (2) received from 127.0.0.1"));
  EXPECT_TRUE(LogCapture::instance().contains("Sending response packet (2) to 127.0.0.1"));
  EXPECT_TRUE(LogCapture::instance().contains("User-Password: ********"));
}

TEST_F(ListenerTest, APendingRequestDoesNotHoldUpOthers) {
  start();
  auto slow = access_request(SECRET, "slow", "right", 1);
  auto fast = access_request(SECRET, "alice", "wrong", 2);
  client_.send(radius::encode_request(slow, false), port_->local_port());
  client_.send(radius::encode_request(fast, false), port_->local_port());
  auto first = client_.receive();
  auto second = client_.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(static_cast<std::uint8_t>((*first)[1]), 2);  // the fast one first
  EXPECT_EQ(static_cast<std::uint8_t>((*first)[0]), radius::ACCESS_REJECT);
  EXPECT_EQ(static_cast<std::uint8_t>((*second)[1]), 1);
  EXPECT_EQ(static_cast<std::uint8_t>((*second)[0]), radius::ACCESS_ACCEPT);
}

// Runs radclient, a real RADIUS client, against the listener. It checks the
// Response Authenticator and the Message-Authenticator of every reply, and
// the expected-reply file checks the code and attributes.
struct RadclientRun {
  int status;
  std::string output;
};

RadclientRun radclient(std::uint16_t port, const std::string& request,
                       const std::string& expected) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zolmar-radclient-" + std::to_string(::getpid()) + "-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "request") << request;
  std::ofstream(dir / "expected") << expected;
  const std::string command = "radclient -x -r 1 -t 2 -f " + (dir / "request").string() + ":" +
                              (dir / "expected").string() + " 127.0.0.1:" + std::to_string(port) +
                              " auth " + SECRET + " 2>&1";
  RadclientRun run{-1, ""};
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
      run.output.append(buffer, n);
    run.status = ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return run;
}

class RadclientTest : public ListenerTest {};

TEST_F(RadclientTest, RealClientAcceptsOurAcceptsAndRejects) {
  LogCapture::instance();
  handler_ = std::make_shared<ScriptedHandler>();
  listener_ =
      std::make_shared<RADIUSAccess>("Server 1", SECRET, std::set<std::string>{}, test_dictionary(),
                                     handler_, "", "vpn-users", loop_.executor());
  port_ = platform::UdpPort::listen(loop_.executor(), "127.0.0.1", 0, listener_);
  thread_ = std::thread([this] { loop_.run(); });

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
                "Response-Packet-Type == Access-Reject\nMessage-Authenticator =* 0x00\n");
  EXPECT_EQ(rejected.status, 0) << rejected.output;
  EXPECT_EQ(rejected.output.find("Class"), std::string::npos) << rejected.output;
}

}  // namespace
}  // namespace zolmar
