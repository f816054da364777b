/*
 * Drives the built daemon through its command line and checks exit statuses, the text on both
 * streams, pid files, logs and what /proc shows. GoogleTest builds a new fixture for each test, so
 * no test sees another's installation tree or port. The usual path is to write a configuration,
 * run start, take the daemon's pid from the pid file, then check and stop it. The daemon outlives
 * the start command, so the tests follow it by that pid and wait on log text or file changes
 * rather than sleep. When a test gives up early, the installation's destructor ends the daemon
 * still named in a pid file.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e/maind_runner.hpp"
#include "support/await_condition.hpp"
#include "support/free_port.hpp"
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
    // Every call draws a new port and overwrites port_, so a test that writes two configurations
    // must copy the first port before the second call.
    port_ = free_udp_port();
    install_.tree().write_config(file, proxy_config("http://127.0.0.1:9", {"nocred"}, {port_}));
  }
  std::string started_line() const {
    return "(127.0.0.1:" + std::to_string(port_) + ") - Started listening.";
  }

  // Destroyed after the test body's own variables. A simulator local to a test is therefore
  // already gone when a daemon left running is stopped here.
  MaindInstall install_;
  std::uint16_t port_ = 0;
};

TEST_F(MaindTest, UsageErrorsExitWithStatusTwo) {
  const std::string use = ". Use start|stop|restart|status|run|check|version, or --help\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Three ways to miss a command: no argument at all, a wrong case ("Start" is not "start"), and
  // an option in the place of the command, where "-v" itself is reported and "dev" is not looked
  // at as one.
  for (const auto& c : std::vector<Case>{
           {{}, "zolmarauthproxy: Not enough parameters" + use},
           {{"Start"}, "zolmarauthproxy: Unknown command: Start" + use},
           {{"-v", "dev"}, "zolmarauthproxy: Unknown command: -v" + use},
       }) {
    const auto result = install_.run(c.args);
    EXPECT_EQ(result.status, 2);
    // Compared whole, not by substring, so an extra line or a lost newline fails too.
    EXPECT_EQ(result.standard_error, c.message);
    EXPECT_EQ(result.standard_output, "");
  }
}

TEST_F(MaindTest, HelpAndVersionGoToStandardOutput) {
  for (const std::string command : {"version", "--version"}) {
    const auto result = install_.run({command});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standard_output, "zolmarauthproxy 2.5.0\n");
    EXPECT_EQ(result.standard_error, "");
  }
  const auto help = install_.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.standard_output, StartsWith("Usage: maind COMMAND [ENVIRONMENT]\n"));
  // The newline and the indent tie the match to the start of a line: without them "start " would
  // also be found inside "restart ", and a missing entry could go unnoticed.
  for (const char* command : {"start", "stop", "restart", "status", "run", "check", "version"})
    EXPECT_THAT(help.standard_output, HasSubstr("\n  " + std::string(command) + " "));
  EXPECT_EQ(help.standard_error, "");
}

// Start returns once the daemon serves, and says where it is; status tells
// running from not running as LSB scripts expect.
TEST_F(MaindTest, StartRunsTheDaemonUntilStopAndRefusesASecondStart) {
  write_config();
  const auto before = install_.run({"status"});
  // In the LSB convention 3 means not running and 0 running; 1, a dead process with its pid file
  // left behind, has its own test below.
  EXPECT_EQ(before.status, 3);
  EXPECT_EQ(before.standard_output, "zolmarauthproxy is not running\n");

  const auto started = install_.run({"start"});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.standard_error, "");
  // Start has already returned, so the file should be there at once; the wait only bounds a
  // failure, and the result 0 then stops the test before the pid is used.
  const pid_t pid = install_.wait_for_pid();
  ASSERT_GT(pid, 0);
  // Built from the pid in the file, so it also proves that start reports the daemon's own pid and
  // not that of some process in between.
  EXPECT_EQ(started.standard_output, "zolmarauthproxy started, pid " + std::to_string(pid) +
                                         ", log " + install_.tree().log_file().string() + "\n");
  // Serving before start returned: no wait needed.
  EXPECT_THAT(install_.tree().log_text(), HasSubstr(started_line()));
  {
    std::ifstream in(install_.pidfile());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Exactly the digits and one newline, so that scripts can read the file as a single line.
    EXPECT_EQ(content, std::to_string(pid) + "\n");
    struct stat status {};
    ASSERT_EQ(::stat(install_.pidfile().c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds. Others may read the pid, but only
    // the owner may write it.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
  }
  const auto running = install_.run({"status"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.standard_output,
            "zolmarauthproxy is running, pid " + std::to_string(pid) + "\n");

  // The first daemon still runs here, so its pid file must make this start fail without touching
  // it.
  const auto again = install_.run({"start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.standard_error, "zolmarauthproxy: Cannot start zolmar process. Pidfile " +
                                      install_.pidfile().string() +
                                      " already exist. Process already running?\n");

  const auto stopped = install_.run({"stop"});
  EXPECT_EQ(stopped.status, 0);
  // No wait here or for the pid file: stop must not return before the process has ended and the
  // file is gone.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
  EXPECT_TRUE(install_.log_contains("Stopped listening.")) << install_.tree().log_text();
  EXPECT_EQ(install_.run({"status"}).status, 3);
}

TEST_F(MaindTest, StatusOfAPidFileWhoseProcessHasEnded) {
  // A process id that surely belonged to a process and no longer does. The waitpid matters: until
  // it is reaped, an ended child is a zombie that kill(pid, 0) still finds.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The temporary stream closes at the end of this statement, so the pid is on disk before the
  // command reads it.
  std::ofstream(install_.pidfile("dev")) << child << "\n";
  const auto result = install_.run({"status", "dev"});
  // Status 1, not 3: the pid file is there but its process is not.
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.standard_output, StartsWith("zolmarauthproxy is not running (the pid file " +
                                                 install_.pidfile("dev").string()));
}

// The lines of /proc/<pid>/cmdline, trailing zero bytes aside.
std::string command_line(pid_t pid) {
  // Files in /proc report size 0, so the text is read to its end rather than by size. It comes
  // back empty when the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Arguments are separated by zero bytes: "maind\0dev\0" becomes "maind\0dev", with the inner
  // zero byte kept for the comparison.
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

// Whichever command made it, the daemon shows as "maind <environment>".
TEST_F(MaindTest, RestartReplacesTheDaemon) {
  // The environment name picks the files: "dev" goes with config_dev.json here and with
  // zolmarauthproxy-dev.pid in the run directory.
  write_config("config_dev.json");
  ASSERT_EQ(install_.run({"start", "dev"}).status, 0);
  const pid_t first = install_.wait_for_pid("dev");
  ASSERT_GT(first, 0);
  // The length is given because a plain C string would end at the zero byte and compare only
  // "maind": 5 letters, 1 zero byte and 3 letters make 9.
  EXPECT_EQ(command_line(first), std::string("maind\0dev", 9));
  const auto restarted = install_.run({"restart", "dev"});
  EXPECT_EQ(restarted.status, 0) << restarted.standard_error;
  EXPECT_FALSE(process_alive(first));
  // The old daemon's pid in a leftover file would also satisfy this wait, hence the comparison
  // with the first pid below.
  const pid_t second = install_.wait_for_pid("dev");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_alive(second));
  EXPECT_THAT(restarted.standard_output,
              StartsWith("zolmarauthproxy started, pid " + std::to_string(second) + ", log "));
  EXPECT_EQ(command_line(second), std::string("maind\0dev", 9));
  EXPECT_EQ(install_.run({"stop", "dev"}).status, 0);
  EXPECT_FALSE(process_alive(second));
}

TEST_F(MaindTest, EnvironmentsRunSideBySideWithTheirOwnFilesAndPidFiles) {
  write_config("config_dev.json");
  // Kept now, since the next write_config replaces port_.
  const auto dev_port = port_;
  write_config("config_staging.json");
  const auto staging_port = port_;
  ASSERT_EQ(install_.run({"start", "dev"}).status, 0);
  ASSERT_EQ(install_.run({"start", "staging"}).status, 0);
  const pid_t dev = install_.wait_for_pid("dev");
  const pid_t staging = install_.wait_for_pid("staging");
  ASSERT_GT(dev, 0);
  ASSERT_GT(staging, 0);
  // Neither daemon may fall back on the pid file of the unnamed environment.
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
  for (const auto p : {dev_port, staging_port})
    EXPECT_TRUE(
        install_.log_contains("(127.0.0.1:" + std::to_string(p) + ") - Started listening."));

  EXPECT_EQ(install_.run({"stop", "dev"}).status, 0);
  EXPECT_FALSE(process_alive(dev));
  // Stopping one environment must leave the other's process and pid file alone.
  EXPECT_TRUE(process_alive(staging));
  EXPECT_TRUE(std::filesystem::exists(install_.pidfile("staging")));
  EXPECT_EQ(install_.run({"stop", "staging"}).status, 0);
  EXPECT_FALSE(process_alive(staging));
}

TEST_F(MaindTest, StopWithoutOrWithAStalePidFile) {
  // Nothing to stop counts as success, and silently, so that a script may call stop without asking
  // for the status first.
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
  // Stop clears the stale file away, though there was no process to end.
  EXPECT_FALSE(std::filesystem::exists(install_.pidfile()));
}

TEST_F(MaindTest, UnreadablePidFileCountsAsNone) {
  write_config();
  // "-1" would make kill() signal every process we may signal: refused like text.
  for (const std::string content : {"abc", "-1"}) {
    SCOPED_TRACE(content);
    // Opening truncates, so each round starts with exactly this content.
    std::ofstream(install_.pidfile()) << content;
    const auto started = install_.run({"start"});
    EXPECT_EQ(started.status, 0);
    EXPECT_THAT(started.standard_output, StartsWith("zolmarauthproxy started, pid "));
    EXPECT_THAT(started.standard_error,
                StartsWith("zolmarauthproxy: Error occurred while trying to read the pidfile " +
                           install_.pidfile().string() + ": "));
    // This warning ends without a newline, unlike the refusal of a second start.
    EXPECT_NE(started.standard_error.back(), '\n');
    const pid_t pid = install_.wait_for_pid();
    ASSERT_GT(pid, 0);
    // Ends this round's daemon and its pid file; otherwise the next round would overwrite the pid
    // of a running daemon.
    EXPECT_EQ(install_.run({"stop"}).status, 0);
    EXPECT_FALSE(process_alive(pid));
  }
}

TEST_F(MaindTest, PidFileIsNeverWrittenThroughASymbolicLink) {
  write_config();
  // Stands for a file that a write through the link would truncate.
  const auto victim = install_.tree().root() / "victim";
  std::ofstream(victim) << "precious\n";
  std::filesystem::create_symlink(victim, install_.pidfile());

  const auto started = install_.run({"start"});
  EXPECT_EQ(started.status, 1);
  // Two messages are expected: the link is refused first when the pid file is read, then again
  // when it is written.
  EXPECT_THAT(started.standard_error, HasSubstr("Error occurred while trying to read the pidfile"));
  // "Too many levels of symbolic links" is the system's text for ELOOP, which open() also gives
  // when it is told not to follow a link and finds one.
  EXPECT_THAT(started.standard_error,
              HasSubstr("zolmarauthproxy: Cannot write the pidfile " + install_.pidfile().string() +
                        ": Too many levels of symbolic links\n"));
  // The daemon gave up before start-up: it never wrote a log line.
  EXPECT_FALSE(std::filesystem::exists(install_.tree().log_file()));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious\n");
  // The link itself must stay as well: replacing it with a regular file would fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(install_.pidfile()));
}

// A start that fails says why on standard error and exits 1; the daemon is
// gone, with its pid file, and the log holds the same line.
TEST_F(MaindTest, FailedStartSaysWhyAndExitsOne) {
  // Keeps its UDP port bound until the test ends, so the "port in use" case can't find it free.
  const HeldUdpPort holder;
  const auto config_file = install_.tree().config_dir() / "config.json";
  const auto tls_dir = install_.tree().root() / "tls";
  std::filesystem::create_directories(tls_dir);
  // The files exist and can be read, so the TLS case fails on their content and not on a missing
  // path.
  for (const char* name : {"server.pem", "server.key", "ca.pem"})
    std::ofstream(tls_dir / name) << "not a certificate\n";
  struct Case {
    const char* name;
    // Writes the configuration, or leaves it out.
    std::function<void()> configure;
    std::string message;
    bool in_log = true;
  };
  // Returns a function that writes the configuration only when its case runs. The change is copied
  // into it, because the parameter refers to a temporary that is gone by then.
  const auto config = [&](const std::function<void(nlohmann::json&)>& change) {
    return [this, change] {
      auto json = proxy_config("http://127.0.0.1:9", {"nocred"}, {free_udp_port()});
      change(json);
      install_.tree().write_config("config.json", json);
    };
  };
  // The expected messages are only the start of the line; what follows, such as a port or a system
  // error text, may vary.
  const std::string refused = "zolmarauthproxy: Error occurred while reading configuration file. ";
  const std::vector<Case> cases = {
      {"misspelt mode", config([](auto& j) { j["PROXY"]["SERVERS"][0]["MODE"] = "standrd"; }),
       refused + "Unknown proxy mode: standrd. Valid options are: "},
      {"port in use", config([&](auto& j) { j["PROXY"]["SERVERS"][0]["PORT"] = holder.port(); }),
       "zolmarauthproxy: Unexpected server error: CannotListenError: "},
      {"configuration missing", [] {}, refused + "File: " + config_file.string() + " not found."},
      {"configuration not JSON",
       [this] { install_.tree().write_config("config.json", std::string("{\"PROXY\": ")); },
       refused + "Cannot decode config.json file."},
      {"RUN_AS_USER unknown",
       config([](auto& j) { j["PROXY"]["RUN_AS_USER"] = "no-such-user-here"; }),
       "zolmarauthproxy: Cannot switch to RUN_AS_USER no-such-user-here: no such user"},
      {"TLS certificate not PEM", config([&](auto& j) {
         auto& server = j["PROXY"]["SERVERS"][0];
         server["TRANSPORT"] = "tls";
         // TLS runs over TCP, so the free UDP port drawn for the other cases says nothing about
         // this one.
         server["PORT"] = unused_tcp_port();
         server["TLS_CERT_FILE"] = (tls_dir / "server.pem").string();
         server["TLS_KEY_FILE"] = (tls_dir / "server.key").string();
         server["TLS_CLIENT_CA_FILE"] = (tls_dir / "ca.pem").string();
       }),
       refused + "Server 1 \"nocred\" (127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one tree. Without this the "configuration missing" case would find the file
    // of the case before it, and an old log could supply the line looked for below.
    std::filesystem::remove(config_file);
    std::filesystem::remove(install_.tree().log_file());
    c.configure();
    const auto started = install_.run({"start"});
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.standard_output, "");
    EXPECT_THAT(started.standard_error, StartsWith(c.message));
    // One newline means one line: no second message and no trace after the reason.
    EXPECT_EQ(std::count(started.standard_error.begin(), started.standard_error.end(), '\n'), 1)
        << started.standard_error;
    // As logged, without the program's name in front.
    const std::string line = started.standard_error.substr(std::string("zolmarauthproxy: ").size(),
                                                           started.standard_error.size() - 18);
    // The prefix "zolmarauthproxy: " has 17 characters and the newline is 1 more, so the text
    // between them is the size less 18, taken from position 17.
    EXPECT_TRUE(install_.log_contains(" - ERROR - " + line)) << install_.tree().log_text();
    // Waits, because start may report the failure a moment before the daemon has removed its file.
    EXPECT_TRUE(install_.await_files([&] { return !std::filesystem::exists(install_.pidfile()); }));
  }
}

// The lines "Name:\tvalue" of /proc/<pid>/status.
std::map<std::string, std::string> process_status(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    // A line without a colon has no name to store it under.
    if (colon == std::string::npos)
      continue;
    // Trims only the ends: "Uid:\t0\t0\t0\t0" gives "0\t0\t0\t0" with its inner tabs, and the
    // blank the kernel puts after the last group is dropped.
    const auto first = line.find_first_not_of(" \t", colon + 1);
    const auto last = line.find_last_not_of(" \t");
    // A field with nothing after its colon becomes an empty string; calling substr with npos as
    // the start would throw.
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
// Lets GoogleTest print a mismatch readably, as in "65534:65534 640". The stream is set back to
// decimal, or later numbers would come out in octal.
std::ostream& operator<<(std::ostream& out, const FileOwnership& f) {
  return out << f.uid << ":" << f.gid << " " << std::oct << f.mode << std::dec;
}
// A file that can't be examined gives all zeros, which never equals an expected owner of 65534.
FileOwnership ownership(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return {};
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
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
  // Set by hand, since this test builds its own configuration; started_line() relies on it below.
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
  // The kernel lists four ids: real, effective, saved and file system. All four must have changed,
  // because a saved id of 0 would let the process become root again.
  const std::string all_ids = ids + "\t" + ids + "\t" + ids + "\t" + ids;
  // Declared outside the wait so that the failure message and the checks after it use the last
  // snapshot taken.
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
  // Just the one group: the supplementary groups of root must be gone too.
  EXPECT_EQ(status["Groups"], ids);
  EXPECT_EQ(status["NoNewPrivs"], "1");
  // The kernel gives the /proc files of a process that may not be dumped to
  // root.
  EXPECT_EQ(ownership("/proc/" + std::to_string(pid) + "/status").uid, 0u);
  const auto logs = install_.tree().root() / "logs";
  EXPECT_EQ(ownership(logs), (FileOwnership{NOBODY, NOBODY, 0750}));
  EXPECT_EQ(ownership(install_.tree().log_file()), (FileOwnership{NOBODY, NOBODY, 0640}));
  EXPECT_THAT(install_.tree().log_text(), ::testing::Not(HasSubstr("runs as root")));

  const auto records = logs / "authentications.log";
  EXPECT_EQ(ownership(records), (FileOwnership{NOBODY, NOBODY, 0640}));

  // Renaming does not disturb an open file: the daemon goes on writing to the moved one until it
  // reopens the path.
  const auto moved = logs / "zolmarauthproxy.log.moved";
  std::filesystem::rename(install_.tree().log_file(), moved);
  std::filesystem::rename(records, logs / "authentications.log.moved");
  // SIGHUP asks for the reopening. It comes after both renames, or the daemon would only open the
  // same files again.
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(install_.log_contains(" - INFO  - Log file reopened.")) << install_.tree().log_text();
  // This is a new file, created after the switch, so it shows the owner and mode the daemon gives
  // by itself without root's help.
  EXPECT_EQ(ownership(install_.tree().log_file()), (FileOwnership{NOBODY, NOBODY, 0640}));
  // The login records file too, reopened by its user.
  EXPECT_EQ(ownership(records), (FileOwnership{NOBODY, NOBODY, 0640}));

  // A real login shows that the daemon can still do its work as nobody. The simulator confirms
  // after 200 ms, well inside the 20 seconds radclient waits; radclient replaces the 0x00 with the
  // computed signature.
  const auto answer = run_program({"radclient", "-x", "-r", "1", "-t", "20",
                                   "127.0.0.1:" + std::to_string(port_), "auth", "testing123"},
                                  {},
                                  "User-Name = \"alice\"\nUser-Password = \"push\"\n"
                                  "Message-Authenticator = 0x00\n");
  EXPECT_THAT(answer.standard_output, HasSubstr("Received Access-Accept"))
      << answer.standard_error << install_.tree().log_text();
  EXPECT_TRUE(install_.log_contains("Access granted")) << install_.tree().log_text();
  // The record may reach its file after the answer has reached the client, so the file is read
  // again until it holds the result.
  EXPECT_TRUE(install_.await_files([&] {
    std::ifstream in(records);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return text.find("\"result\":\"accept\"") != std::string::npos;
  })) << install_.tree().log_text();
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
  // A harmless process to name in the pid file. The sleep ends by itself after 60 seconds, so it
  // does not linger if an assertion leaves the test early.
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec has happened the child still runs this test program, and the stop below would be
  // judged against the wrong executable.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(victim) + "/exe", error);
    return !error && exe.filename() == "sleep";
  }));
  for (const bool owned_by_nobody : {false, true}) {
    SCOPED_TRACE(owned_by_nobody ? "pid file of another user" : "pid file of ours");
    // Only root can give a file to another user, so without root just the first round runs.
    if (owned_by_nobody && ::geteuid() != 0)
      continue;
    std::ofstream(install_.pidfile()) << victim << "\n";
    if (owned_by_nobody) {
      ASSERT_EQ(::chown(install_.pidfile().c_str(), 65534, 65534), 0);
    }
    const auto stopped = install_.run({"stop"});
    // Refusing still exits 0, as for a stop with nothing to do; only standard error tells the
    // difference.
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.standard_error,
              "zolmarauthproxy: Error occurred while trying to read the pidfile " +
                  install_.pidfile().string() + ": " +
                  (owned_by_nobody
                       ? std::string("owned by another user")
                       : "process " + std::to_string(victim) + " is not a zolmarauthproxy daemon"));
    // With WNOHANG, 0 means the child is still running. process_alive would not do here: it also
    // succeeds for a child that was killed but not yet reaped.
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the victim was ended";
    // The next round then creates a file of our own again, and after the last one the
    // installation's destructor finds no pid to stop.
    std::filesystem::remove(install_.pidfile());
  }
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

}  // namespace
}  // namespace zolmar::testing
