#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "e2e/maind_runner.hpp"
#include "support/await_condition.hpp"
#include "support/held_udp_port.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class MaindTest : public ::testing::Test {
 protected:
  // A nocred server on a free port; the service address is never contacted.
  void write_config(const std::string& file = "config.json") {
    port_ = free_udp_port();
    install_.tree().write_config(file, proxy_config("http://127.0.0.1:9", {"nocred"}, {port_}));
  }
  std::string started_line() const {
    return "(127.0.0.1:" + std::to_string(port_) + ") - Started listening.";
  }

  MaindInstall install_;
  std::uint16_t port_ = 0;
};

TEST_F(MaindTest, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "zolmarauthproxy: Not enough parameters. Use start|stop|restart|run|check\n"},
           {{"Start"},
            "zolmarauthproxy: Unknown command: Start. Use start|stop|restart|run|check\n"},
           {{"status", "dev"},
            "zolmarauthproxy: Unknown command: status. Use start|stop|restart|run|check\n"},
       }) {
    const auto result = install_.run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.standard_error, c.message);
  }
}

TEST_F(MaindTest, StartRunsTheDaemonUntilStopAndRefusesASecondStart) {
  write_config();
  const auto started = install_.run({"start"});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.standard_error, "");
  const pid_t pid = install_.wait_for_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(install_.log_contains(started_line())) << install_.tree().log_text();
  {
    std::ifstream in(install_.pidfile());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::to_string(pid) + "\n");
    struct stat status {};
    ASSERT_EQ(::stat(install_.pidfile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
  }

  const auto again = install_.run({"start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.standard_error, "zolmarauthproxy: Cannot start zolmar process. Pidfile " +
                                      install_.pidfile().string() +
                                      " already exist. Process already running?\n");

  const auto stopped = install_.run({"stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
  EXPECT_TRUE(install_.log_contains("Stopped listening.")) << install_.tree().log_text();
}

TEST_F(MaindTest, RestartReplacesTheDaemon) {
  write_config();
  ASSERT_EQ(install_.run({"start"}).status, 0);
  const pid_t first = install_.wait_for_pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(install_.log_contains(started_line()));
  EXPECT_EQ(install_.run({"restart"}).status, 0);
  EXPECT_FALSE(process_alive(first));
  const pid_t second = install_.wait_for_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_alive(second));
  EXPECT_EQ(install_.run({"stop"}).status, 0);
  EXPECT_FALSE(process_alive(second));
}

TEST_F(MaindTest, EnvironmentsRunSideBySideWithTheirOwnFilesAndPidFiles) {
  write_config("config_dev.json");
  const auto dev_port = port_;
  write_config("config_staging.json");
  const auto staging_port = port_;
  ASSERT_EQ(install_.run({"start", "dev"}).status, 0);
  ASSERT_EQ(install_.run({"start", "staging"}).status, 0);
  const pid_t dev = install_.wait_for_pid("dev");
  const pid_t staging = install_.wait_for_pid("staging");
  ASSERT_GT(dev, 0);
  ASSERT_GT(staging, 0);
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
  for (const auto p : {dev_port, staging_port})
    EXPECT_TRUE(
        install_.log_contains("(127.0.0.1:" + std::to_string(p) + ") - Started listening."));

  EXPECT_EQ(install_.run({"stop", "dev"}).status, 0);
  EXPECT_FALSE(process_alive(dev));
  EXPECT_TRUE(process_alive(staging));
  EXPECT_TRUE(std::filesystem::exists(install_.pidfile("staging")));
  EXPECT_EQ(install_.run({"stop", "staging"}).status, 0);
  EXPECT_FALSE(process_alive(staging));
}

TEST_F(MaindTest, StopWithoutOrWithAStalePidFile) {
  const auto nothing = install_.run({"stop"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.standard_error, "");

  // The pid of a process that has ended.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ::waitpid(child, nullptr, 0);
  std::ofstream(install_.pidfile()) << child << "\n";
  const auto stale = install_.run({"stop"});
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.standard_error, "");
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
}

TEST_F(MaindTest, UnreadablePidFileCountsAsNone) {
  write_config();
  // "-1" would make kill() signal every process we may signal: refused like text.
  for (const std::string content : {"abc", "-1"}) {
    SCOPED_TRACE(content);
    std::ofstream(install_.pidfile()) << content;
    const auto started = install_.run({"start"});
    EXPECT_EQ(started.status, 0);
    EXPECT_THAT(started.standard_error,
                StartsWith("zolmarauthproxy: Error occurred while trying to read the pidfile " +
                           install_.pidfile().string() + ": "));
    EXPECT_NE(started.standard_error.back(), '\n');
    const pid_t pid = install_.wait_for_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(install_.run({"stop"}).status, 0);
    EXPECT_FALSE(process_alive(pid));
  }
}

TEST_F(MaindTest, PidFileIsNeverWrittenThroughASymbolicLink) {
  write_config();
  const auto victim = install_.tree().root() / "victim";
  std::ofstream(victim) << "precious\n";
  std::filesystem::create_symlink(victim, install_.pidfile());

  const auto started = install_.run({"start"});
  EXPECT_EQ(started.status, 0);
  EXPECT_THAT(started.standard_error, HasSubstr("Error occurred while trying to read the pidfile"));
  // The daemon gives up before start-up: it never writes a log line.
  EXPECT_FALSE(
      install_.await_files([&] { return std::filesystem::exists(install_.tree().log_file()); },
                           std::chrono::seconds(2)));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(install_.pidfile()));
}

TEST_F(MaindTest, StartUpFailureIsInTheLogAndRemovesThePidFile) {
  // No configuration file at all.
  const auto started = install_.run({"start"});
  EXPECT_EQ(started.status, 0);
  EXPECT_TRUE(install_.log_contains(
      " - 2.5.0 - (main) - ERROR - Error occurred while reading configuration file. File: " +
      (install_.tree().config_dir() / "config.json").string() + " not found."))
      << install_.tree().log_text();
  EXPECT_TRUE(install_.await_files([&] { return !std::filesystem::exists(install_.pidfile()); }));
}

TEST_F(MaindTest, PortTakenByAnotherProgramEndsTheDaemon) {
  // The second server's port is held by this test.
  const HeldUdpPort holder;
  const std::uint16_t taken = holder.port();
  install_.tree().write_config(
      "config.json",
      proxy_config("http://127.0.0.1:9", {"nocred", "nocred"}, {free_udp_port(), taken}));

  EXPECT_EQ(install_.run({"start"}).status, 0);
  EXPECT_TRUE(install_.log_contains(" - ERROR - Unexpected server error: CannotListenError: "))
      << install_.tree().log_text();
  EXPECT_TRUE(install_.await_files([&] { return !std::filesystem::exists(install_.pidfile()); }));
}

// The lines "Name:\tvalue" of /proc/<pid>/status.
std::map<std::string, std::string> process_status(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const auto first = line.find_first_not_of(" \t", colon + 1);
    const auto last = line.find_last_not_of(" \t");
    fields[line.substr(0, colon)] =
        first == std::string::npos ? "" : line.substr(first, last - first + 1);
  }
  return fields;
}

struct FileOwnership {
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
  bool operator==(const FileOwnership&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FileOwnership& f) {
  return out << f.uid << ":" << f.gid << " " << std::oct << f.mode << std::dec;
}
FileOwnership ownership(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return {};
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

// Started as root with RUN_AS_USER nobody: the daemon serves a login as
// nobody, can't take root back, can't be dumped, keeps its log private and
// still writes it after a log rotation tool moved it away; stop ends it.
TEST_F(MaindTest, RunAsUserServesAsThatUserAfterTheSwitch) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "switching users needs root";
  constexpr uid_t NOBODY = 65534;
  ZolmarSimOptions sim_options;
  sim_options.auto_confirm_ms = 200;
  ZolmarSim sim(sim_options);
  port_ = free_udp_port();
  auto config = proxy_config(sim.base_url(), {"nocred"}, {port_});
  config["PROXY"]["RUN_AS_USER"] = "nobody";
  install_.tree().write_config("config.json", config);
  ASSERT_EQ(install_.run({"start"}).status, 0);
  const pid_t pid = install_.wait_for_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(install_.log_contains(started_line())) << install_.tree().log_text();

  // The listeners report before the daemon gives up root: wait until the
  // switch is through (its last step forbids new privileges).
  const std::string ids = std::to_string(NOBODY);
  const std::string all_ids = ids + "\t" + ids + "\t" + ids + "\t" + ids;
  auto status = process_status(pid);
  EXPECT_TRUE(await_condition(
      [&] {
        status = process_status(pid);
        return status["Uid"] == all_ids && status["NoNewPrivs"] == "1";
      },
      10s, {.directories = {}, .pid = pid}))
      << "still Uid " << status["Uid"] << ", NoNewPrivs " << status["NoNewPrivs"];
  EXPECT_EQ(status["Uid"], all_ids);
  EXPECT_EQ(status["Gid"], all_ids);
  EXPECT_EQ(status["Groups"], ids);
  EXPECT_EQ(status["NoNewPrivs"], "1");
  // The kernel gives the /proc files of a process that may not be dumped to
  // root.
  EXPECT_EQ(ownership("/proc/" + std::to_string(pid) + "/status").uid, 0u);
  const auto logs = install_.tree().root() / "logs";
  EXPECT_EQ(ownership(logs), (FileOwnership{NOBODY, NOBODY, 0750}));
  EXPECT_EQ(ownership(install_.tree().log_file()), (FileOwnership{NOBODY, NOBODY, 0640}));
  EXPECT_THAT(install_.tree().log_text(), ::testing::Not(HasSubstr("runs as root")));

  const auto moved = logs / "zolmarauthproxy.log.moved";
  std::filesystem::rename(install_.tree().log_file(), moved);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(install_.log_contains(" - INFO  - Log file reopened.")) << install_.tree().log_text();
  EXPECT_EQ(ownership(install_.tree().log_file()), (FileOwnership{NOBODY, NOBODY, 0640}));

  const auto answer = run_program({"radclient", "-x", "-r", "1", "-t", "20",
                                   "127.0.0.1:" + std::to_string(port_), "auth", "testing123"},
                                  {},
                                  "User-Name = \"alice\"\nUser-Password = \"push\"\n"
                                  "Message-Authenticator = 0x00\n");
  EXPECT_THAT(answer.standard_output, HasSubstr("Received Access-Accept"))
      << answer.standard_error << install_.tree().log_text();
  EXPECT_TRUE(install_.log_contains("Access granted")) << install_.tree().log_text();
  EXPECT_TRUE(process_alive(pid));

  // The daemon may not delete root's pid file any more: stop does, once the
  // daemon is gone.
  EXPECT_EQ(install_.run({"stop"}).status, 0);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
  EXPECT_TRUE(install_.log_contains("Stopped listening.")) << install_.tree().log_text();
}

// As found: an unprivileged user wrote another process's pid into the pid
// file, and root's stop killed it. Now that process survives, whoever owns
// the file, and stop says why.
TEST_F(MaindTest, StopLeavesAProcessOfAnotherProgramAlone) {
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(victim) + "/exe", error);
    return !error && exe.filename() == "sleep";
  }));
  for (const bool owned_by_nobody : {false, true}) {
    SCOPED_TRACE(owned_by_nobody ? "pid file of another user" : "pid file of ours");
    if (owned_by_nobody && ::geteuid() != 0)
      continue;
    std::ofstream(install_.pidfile()) << victim << "\n";
    if (owned_by_nobody) {
      ASSERT_EQ(::chown(install_.pidfile().c_str(), 65534, 65534), 0);
    }
    const auto stopped = install_.run({"stop"});
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.standard_error,
              "zolmarauthproxy: Error occurred while trying to read the pidfile " +
                  install_.pidfile().string() + ": " +
                  (owned_by_nobody
                       ? std::string("owned by another user")
                       : "process " + std::to_string(victim) + " is not a zolmarauthproxy daemon"));
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the victim was ended";
    std::filesystem::remove(install_.pidfile());
  }
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

}  // namespace
}  // namespace zolmar::testing
