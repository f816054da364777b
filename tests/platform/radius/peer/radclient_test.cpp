// Interoperation with radclient (FreeRADIUS utilities): it signs its
// Access-Request with a Message-Authenticator we did not compute, and it
// checks the Response Authenticator and Message-Authenticator of our reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/radius/packet_codec.hpp"
#include "platform/radius/radius_test_support.hpp"
#include "support/peer_process.hpp"

namespace zolmar::platform::radius {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::project_dictionary;

const std::string SECRET = "testing123";

// A UDP socket on 127.0.0.1 and a free port.
class UdpServer {
 public:
  UdpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~UdpServer() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  // The next datagram and its sender, or nothing within the wait.
  std::optional<std::string> receive(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
      return std::nullopt;
    char buffer[4096];
    socklen_t size = sizeof peer_;
    ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer_), &size);
    if (got < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  void reply(const std::string& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
             sizeof peer_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
};

// One radclient run: sends the request in `input` once and waits 3 seconds.
class Radclient {
 public:
  Radclient(const std::filesystem::path& directory, std::uint16_t port, const std::string& input) {
    const auto request_file = directory / "request.txt";
    std::ofstream(request_file) << input;
    const auto output = directory / "radclient.out";
    std::filesystem::remove(output);
    process_.start({"radclient", "-x", "-r", "1", "-t", "3", "-f", request_file.string(),
                    "127.0.0.1:" + std::to_string(port), "auth", SECRET},
                   output);
  }

  // Waits for radclient to end (stopping it after 20 seconds); gives its exit
  // status, -1 when it had to be stopped.
  int wait_for_exit() { return process_.wait(std::chrono::seconds(20)); }

  std::string output() const { return process_.output(); }

 private:
  zolmar::testing::PeerProcess process_;
};

class RadclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("zolmar-radclient-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_;
};

const char* const REQUEST_INPUT =
    "User-Name = \"alice\"\n"
    "User-Password = \"correct horse\"\n"
    "NAS-IP-Address = 10.0.0.1\n"
    "Proxy-State = 0x01\n"
    "Proxy-State = 0x0203\n"
    "Message-Authenticator = 0x00\n";

// Receives radclient's request, checks what we read of it and answers with
// what `build_reply` makes of it.
template <typename BuildReply>
std::pair<int, std::string> exchange(const std::filesystem::path& directory,
                                     BuildReply build_reply) {
  UdpServer server;
  Radclient radclient(directory, server.port(), REQUEST_INPUT);
  auto wire = server.receive(std::chrono::seconds(10));
  EXPECT_TRUE(wire.has_value()) << radclient.output();
  if (!wire)
    return {radclient.wait_for_exit(), radclient.output()};

  // radclient's Message-Authenticator verifies with our computation, and a
  // wrong secret does not.
  EXPECT_EQ(check_message_authenticator(*wire, SECRET), MessageAuthenticatorCheck::valid);
  EXPECT_EQ(check_message_authenticator(*wire, "testing124"), MessageAuthenticatorCheck::invalid);
  Packet request = decode(*wire, SECRET, project_dictionary());
  EXPECT_EQ(request.code(), ACCESS_REQUEST);
  EXPECT_EQ(request.values("User-Name").at(0).text(), "alice");
  EXPECT_EQ(recover_password(request, request.values("User-Password").at(0).octets()),
            "correct horse");
  EXPECT_EQ(format_values(request, "NAS-IP-Address"), "['10.0.0.1']");
  EXPECT_EQ(format_values(request, "Proxy-State"), R"([b'\x01', b'\x02\x03'])");

  server.reply(build_reply(request));
  return {radclient.wait_for_exit(), radclient.output()};
}

Packet accept_for(const Packet& request) {
  Packet reply = create_reply(request, ACCESS_ACCEPT);
  reply.add("Reply-Message", "Welcome, alice");
  for (const auto& state : request.values("Proxy-State"))
    reply.add("Proxy-State", state);
  return reply;
}

TEST_F(RadclientTest, AcceptsOurSignedReply) {
  auto [status, output] =
      exchange(directory_, [](const Packet& request) { return encode_reply(accept_for(request)); });
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("Received Access-Accept")) << output;
  EXPECT_THAT(output, HasSubstr("Welcome, alice")) << output;
}

TEST_F(RadclientTest, RefusesOurReplyWhenASignatureIsWrong) {
  struct Case {
    const char* name;
    std::size_t octet;  // changed after encoding
  };
  // Octet 4 lies in the Response Authenticator, octet 25 in the
  // Message-Authenticator that comes first.
  for (const auto& c : {Case{"Response Authenticator", 4}, Case{"Message-Authenticator", 25}}) {
    SCOPED_TRACE(c.name);
    auto [status, output] = exchange(directory_, [&](const Packet& request) {
      std::string wire = encode_reply(accept_for(request));
      wire[c.octet] = static_cast<char>(wire[c.octet] ^ 0x01);
      return wire;
    });
    EXPECT_NE(status, 0) << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("Welcome, alice"))) << output;
    EXPECT_THAT(output, HasSubstr(std::string("invalid ") + c.name)) << output;
  }
}

}  // namespace
}  // namespace zolmar::platform::radius
