#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/maind_runner.hpp"
#include "support/peer_process.hpp"
#include "support/unix_datagram_receiver.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for systemd: the datagram socket NOTIFY_SOCKET names.
using NotifySocket = UnixDatagramReceiver;

// `maind run` as a service manager starts it: in the foreground, its
// output going to a file, with extra environment variables and a command
// line prefix (to start it as another user).
class ForegroundMaind {
 public:
  ForegroundMaind(const MaindInstall& install, const std::vector<std::string>& prefix,
                  const std::vector<std::string>& env) {
    std::vector<std::string> argv = prefix;
    argv.push_back(install.maind().string());
    argv.push_back("run");
    process_.start(argv, install.tree().root() / "stderr", env);
  }

  pid_t pid() const { return process_.pid(); }
  // The exit status once it has ended, -1 when it did not end normally.
  int wait() { return process_.wait(); }
  std::string standard_error() const { return process_.output(); }
  // Once its standard error has `text`; false if it ended or did not within 20 s.
  bool says(const std::string& text) {
    return process_.await_ready([&] { return standard_error().find(text) != std::string::npos; },
                                std::chrono::seconds(20), {}, std::chrono::milliseconds(500));
  }

 private:
  PeerProcess process_;
};

std::string status_server_answer(std::uint16_t port) {
  const auto answer = run_program({"radclient", "-x", "-r", "1", "-t", "5",
                                   "127.0.0.1:" + std::to_string(port), "status", "testing123"},
                                  {}, "Message-Authenticator = 0x00\n");
  return answer.standard_output + answer.standard_error;
}

// The notify protocol end to end: READY=1 with the number of servers once
// both listen, answers then, STOPPING=1 on SIGTERM and exit status 0; no pid
// file, and the log lines on standard error as well as in the log file.
// Under systemd with User= the proxy starts as that user already: a
// RUN_AS_USER naming it changes nothing.
TEST(MaindRunTest, TellsTheServiceManagerWhenItServesAndWhenItStops) {
  constexpr uid_t NOBODY = 65534;
  struct Case {
    const char* what;
    std::vector<std::string> prefix;
    std::string run_as_user;
  };
  const std::vector<Case> cases = {
      {"as the user who starts it", {}, ""},
      {"started as the RUN_AS_USER",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
       "nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.prefix.empty() && ::geteuid() != 0) {
      std::cout << "skipped: starting as another user needs root\n";
      continue;
    }
    MaindInstall install;
    const std::vector<std::uint16_t> ports = {free_udp_port(), free_udp_port()};
    auto config = proxy_config("http://127.0.0.1:9", {"nocred", "nocred"}, ports);
    if (!c.run_as_user.empty()) {
      config["PROXY"]["RUN_AS_USER"] = c.run_as_user;
    }
    install.tree().write_config("config.json", config);
    if (!c.prefix.empty()) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(install.tree().root()))
        ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
      ASSERT_EQ(::chown(install.tree().root().c_str(), NOBODY, NOBODY), 0);
    }
    NotifySocket notify(install.tree().root() / "notify");
    ASSERT_TRUE(notify.bound()) << notify.path();

    ForegroundMaind maind(install, c.prefix,
                          {"NOTIFY_SOCKET=" + notify.path().string(),
                           "ZOLMAR_PIDFILE_DIR=" + install.run_dir().string()});
    const auto ready = notify.next();
    ASSERT_TRUE(ready) << maind.standard_error() << install.tree().log_text();
    EXPECT_EQ(*ready, "READY=1\nSTATUS=Serving 2 RADIUS servers");
    // Ready means serving: both listeners answer at once.
    for (const auto port : ports)
      EXPECT_THAT(status_server_answer(port), HasSubstr("Received Access-Accept")) << port;
    EXPECT_TRUE(std::filesystem::is_empty(install.run_dir())) << "a pid file was written";
    EXPECT_TRUE(process_alive(maind.pid()));
    if (!c.prefix.empty()) {
      std::ifstream status("/proc/" + std::to_string(maind.pid()) + "/status");
      std::string line;
      while (std::getline(status, line) && !line.starts_with("Uid:")) {
      }
      EXPECT_EQ(line, "Uid:\t65534\t65534\t65534\t65534");
    }

    ASSERT_EQ(::kill(maind.pid(), SIGTERM), 0);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(maind.wait(), 0);

    const std::string errors = maind.standard_error();
    for (const auto port : ports) {
      const std::string started = "(127.0.0.1:" + std::to_string(port) + ") - Started listening.";
      EXPECT_THAT(errors, HasSubstr(started));
      EXPECT_THAT(install.tree().log_text(), HasSubstr(started));
    }
    EXPECT_THAT(errors, HasSubstr("Stopped listening."));
    EXPECT_THAT(errors, Not(HasSubstr("Cannot switch")));
    EXPECT_THAT(errors, Not(HasSubstr("Cannot tell the service manager")));
  }
}

// Started by hand, nobody listens: the proxy runs all the same.
TEST(MaindRunTest, RunsWithoutAServiceManager) {
  MaindInstall install;
  const auto port = free_udp_port();
  install.tree().write_config("config.json",
                              proxy_config("http://127.0.0.1:9", {"nocred"}, {port}));
  ForegroundMaind maind(install, {}, {"ZOLMAR_PIDFILE_DIR=" + install.run_dir().string()});
  ASSERT_TRUE(maind.says("Started listening.")) << maind.standard_error();
  EXPECT_THAT(status_server_answer(port), HasSubstr("Received Access-Accept"));
  ASSERT_EQ(::kill(maind.pid(), SIGTERM), 0);
  EXPECT_EQ(maind.wait(), 0);
  EXPECT_THAT(maind.standard_error(), Not(HasSubstr("Cannot tell the service manager")));
}

}  // namespace
}  // namespace zolmar::testing
