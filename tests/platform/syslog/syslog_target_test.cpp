#include "platform/syslog/syslog_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zolmar::platform::syslog {
namespace {

struct Accepted {
  std::string text;
  SyslogTarget target;
};

TEST(SyslogTarget, ReadsEachTransport) {
  const Accepted cases[] = {
      {"udp://127.0.0.1:514", {SyslogTransport::udp, "127.0.0.1", 514, ""}},
      {"tcp://logs.example.net:6514", {SyslogTransport::tcp, "logs.example.net", 6514, ""}},
      {"udp://[::1]:1", {SyslogTransport::udp, "::1", 1, ""}},
      {"tcp://[2001:db8::5]:65535", {SyslogTransport::tcp, "2001:db8::5", 65535, ""}},
      {"unix:/dev/log", {SyslogTransport::unix_socket, "", 0, "/dev/log"}},
      {"unix:/run/rsyslog/auth log.sock",
       {SyslogTransport::unix_socket, "", 0, "/run/rsyslog/auth log.sock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_syslog_target(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.refusal();
    EXPECT_EQ(*parsed, c.target);
    // The display form reads back to the same target.
    EXPECT_EQ(parsed->display(), c.text);
  }
}

struct Refusal {
  std::string text;
  std::string reason;
};

TEST(SyslogTarget, RefusesAnythingElseSayingWhy) {
  const std::string schemes = "expected udp://host:port, tcp://host:port or unix:/path";
  const Refusal cases[] = {
      {"", schemes},
      {"127.0.0.1:514", schemes},
      {"UDP://127.0.0.1:514", schemes},
      {"tls://127.0.0.1:6514", schemes},
      {"udp:127.0.0.1:514", schemes},
      {"udp://127.0.0.1", "no port"},
      {"tcp://127.0.0.1:", "invalid port"},
      {"tcp://127.0.0.1:0", "invalid port"},
      {"tcp://127.0.0.1:65536", "invalid port"},
      {"tcp://127.0.0.1:514x", "invalid port"},
      {"tcp://127.0.0.1:514/", "invalid port"},
      {"udp://:514", "no host"},
      {"udp://[::1:514", "unterminated IPv6 address"},
      {"udp://[fe80::zz]:514", "invalid IPv6 address"},
      {"udp://::1:514", "no host"},
      {"tcp://user:secret@host:514", "user information is not supported"},
      {"tcp://lo gs:514", "invalid host"},
      {"tcp://logs/x:514", "invalid host"},
      {"unix:", "the socket path must be absolute"},
      {"unix:dev/log", "the socket path must be absolute"},
      {"unix:/" + std::string(107, 'a'), "the socket path is longer than 107 bytes"},
      {std::string("unix:/dev/\0log", 14), "the socket path holds a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_syslog_target(c.text);
    ASSERT_FALSE(parsed.ok()) << parsed->display();
    EXPECT_EQ(parsed.refusal(), c.reason);
  }
  // The longest path a socket address holds still stands.
  EXPECT_TRUE(parse_syslog_target("unix:/" + std::string(106, 'a')).ok());
}

}  // namespace
}  // namespace zolmar::platform::syslog
