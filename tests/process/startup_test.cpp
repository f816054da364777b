/*
 * Runs the proxy's start-up in the test process, against a throw-away installation tree, and
 * judges it from outside: by the status start returns, the log, the ports and the coordinators
 * built. A fixture test writes its configuration files, takes StartOptions whose hook supplies
 * fake coordinators, and calls start, which blocks until the event loop stops. A run that succeeds
 * must therefore be ended from within: the fixture's run stops the loop in on_running, other tests
 * raise signals or stop it from a client thread. That thread shares the record of coordinators
 * under a mutex.
 */
#include "process/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/radius/packet_codec.hpp"
#include "process/install_tree.hpp"
#include "radius/radius_test_support.hpp"
#include "radius/radius_transporter.hpp"
#include "support/await_condition.hpp"
#include "support/fake_coordinator.hpp"
#include "support/held_udp_port.hpp"

namespace zolmar {
namespace {

using testing::free_udp_port;
using ::testing::HasSubstr;
using testing::InstallTree;
using testing::proxy_config;

// The coordinators built, in order, with their servers' names; they never
// answer. Read from the test's client thread while the daemon runs.
struct CoordinatorRecord {
  std::vector<std::string> built_for() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [server, coordinator] : built)
      out.push_back(server);
    return out;
  }
  // The user names the last coordinator built for `server` was asked about.
  std::vector<std::string> users_of(const std::string& server) {
    std::lock_guard lock(mutex);
    // Searched from the back because the record keeps growing over several runs in one test: if a
    // name comes up again, the latest run's coordinator is the one found.
    for (auto it = built.rbegin(); it != built.rend(); ++it) {
      if (it->first == server)
        return it->second->usernames();
    }
    return {};
  }
  int disconnected() {
    std::lock_guard lock(mutex);
    int count = 0;
    for (const auto& [server, coordinator] : built)
      count += coordinator->disconnects();
    return count;
  }

  std::mutex mutex;
  // Holds on to each coordinator, so that what it was asked can still be read after start has
  // returned.
  std::vector<std::pair<std::string, std::shared_ptr<testing::FakeCoordinator>>> built;
};

class StartupTest : public ::testing::Test {
 protected:
  // The hook keeps a pointer to the fixture and adds to its record, so the options must not be
  // used after the test ends. The order of calls to it is the order built_for reports.
  StartOptions options(std::string env = {}) {
    StartOptions result;
    result.locations = ProgramLocations::from_program_dir(tree_.bin());
    result.env = std::move(env);
    result.build_coordinator = [this](const ProxyConfig&, const ServerConfig& server,
                                      std::shared_ptr<ZolmarClient>,
                                      std::shared_ptr<ServerMetrics>) {
      auto coordinator = std::make_shared<testing::FakeCoordinator>();
      std::lock_guard lock(record_.mutex);
      record_.built.emplace_back(server.name, coordinator);
      return coordinator;
    };
    return result;
  }

  // Starts, lets `while_running` look at the running proxy, then stops it as
  // SIGINT would. Returns start's result.
  int run(StartOptions opts, const std::function<void()>& while_running = {}) {
    // Replaces a hook the caller may have set. It runs once the proxy is up; a start that fails
    // before then leaves running_ false, which is how tests tell the two apart. Stopping the loop
    // here is what lets start return.
    opts.on_running = [&](platform::EventLoop& loop) {
      running_ = true;
      if (while_running)
        while_running();
      loop.stop();
    };
    return start(opts);
  }

  InstallTree tree_;
  CoordinatorRecord record_;
  bool running_ = false;
};

// Each row runs start on a fresh set of files and expects status 1, exactly one log line and no
// coordinator built. The environment selects the file: dev and staging read a name with that
// suffix, while prod and an empty environment read the plain config.json.
TEST_F(StartupTest, ConfigurationFaultsEndStartUpWithOneLineAndStatusOne) {
  const std::string prefix =
      " - 2.5.0 - (main) - ERROR - Error occurred while reading configuration file. ";
  struct Case {
    std::string what;
    std::string env;
    std::vector<std::pair<std::string, std::string>> files;  // config dir files
    std::string expected;                                    // after the prefix
  };
  const auto cfg = [](bool whitelist) {
    auto json = proxy_config("http://127.0.0.1:9", {"nocred"}, {1812});
    json["PROXY"]["USE_HOSTS_WHITELIST"] = whitelist;
    return json.dump(2);
  };
  const std::vector<Case> cases = {
      {"config missing",
       "",
       {},
       "File: " + (tree_.config_dir() / "config.json").string() + " not found."},
      {"dev reads config_dev.json",
       "dev",
       {{"config.json", cfg(false)}},
       "File: " + (tree_.config_dir() / "config_dev.json").string() + " not found."},
      {"JSON fault names its line",
       "staging",
       {{"config_staging.json", "{\n  \"PROXY\": {\n    \"A\": 1,\n  }\n}\n"}},
       "Cannot decode config_staging.json file. Make sure it is in proper JSON format. Error "
       "occurred in line: 4."},
      {"invalid configuration", "", {{"config.json", R"({"PROXY": {"RADIUS_SECRET": "s"}})"}}, ""},
      {"whitelist on, hosts missing",
       "prod",
       {{"config.json", cfg(true)}},
       "File: " + (tree_.config_dir() / "hosts.json").string() + " not found."},
      {"whitelist on, empty hosts (dev)",
       "dev",
       {{"config_dev.json", cfg(true)}, {"hosts_dev.json", "[]"}},
       "Hosts are not defined in hosts.json file! Please provide at least one host and start the "
       "server again."},
      {"whitelist on, hosts null",
       "",
       {{"config.json", cfg(true)}, {"hosts.json", "null"}},
       "Hosts are not defined in hosts.json file! Please provide at least one host and start the "
       "server again."},
      {"whitelist on, hosts not a list",
       "",
       {{"config.json", cfg(true)}, {"hosts.json", R"({"a": 1})"}},
       "The hosts.json file must hold a JSON array of permitted client addresses."},
      {"whitelist on, broken hosts",
       "",
       {{"config.json", cfg(true)}, {"hosts.json", "[\"10.0.0.1\",\n"}},
       "Cannot decode hosts.json file. Make sure it is in proper JSON format. Error occurred in "
       "line: 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the row before would hide a missing one, and its log would break the count of one
    // line.
    std::filesystem::remove_all(tree_.config_dir());
    std::filesystem::create_directories(tree_.config_dir());
    std::filesystem::remove_all(tree_.root() / "logs");
    for (const auto& [name, text] : c.files)
      tree_.write_config(name, text);
    running_ = false;
    EXPECT_EQ(run(options(c.env)), 1);
    EXPECT_FALSE(running_);
    const auto lines = tree_.log_lines();
    ASSERT_EQ(lines.size(), 1u) << tree_.log_text();
    EXPECT_THAT(lines[0], HasSubstr(prefix + c.expected));
    EXPECT_TRUE(record_.built_for().empty());
  }
}

TEST_F(StartupTest, MissingDictionaryIsAConfigurationFault) {
  tree_.write_config("config.json", proxy_config("http://127.0.0.1:9", {"nocred"}, {1812}));
  // InstallTree copied the dictionary in; with a valid configuration in place, its absence is the
  // one fault.
  std::filesystem::remove(tree_.bin() / "resources" / "dictionary");
  EXPECT_EQ(run(options()), 1);
  EXPECT_FALSE(running_);
  EXPECT_THAT(tree_.log_text(),
              HasSubstr("(main) - ERROR - Error occurred while reading configuration file. "));
}

// A log directory that can't be written (here a plain file stands in its
// place; root may write anywhere else): start-up ends with status 1 and says
// so on standard error and in the system log, since no log file can hold it.
TEST_F(StartupTest, UnwritableLogDirectoryEndsStartUpWithAClearError) {
  tree_.write_config("config.json", proxy_config("http://127.0.0.1:9", {"nocred"}, {1812}));
  // Works because InstallTree has not made a logs directory: the stream creates a plain file under
  // that name, and even root cannot open a file beneath it.
  std::ofstream(tree_.root() / "logs") << "not a directory";
  ::testing::internal::CaptureStderr();
  const int status = run(options());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(running_);
  EXPECT_THAT(said, HasSubstr("zolmarauthproxy: Cannot write the log file in " +
                              (tree_.root() / "logs").string() + ": "));
}

TEST_F(StartupTest, ServersListenInConfiguredOrderAndAllStopOnStop) {
  const std::vector<std::uint16_t> ports = {free_udp_port(), free_udp_port()};
  auto config = proxy_config("http://127.0.0.1:9", {"nocred", "nocred"}, ports);
  // Whitelist off: a broken hosts file is never read.
  tree_.write_config("config.json", config);
  tree_.write_config("hosts.json", std::string("not json at all"));
  const int status = run(options(), [&] {
    for (const auto port : ports) {
      // The port is taken by the proxy now.
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The socket sets no option to share the port, so bind fails as long as the proxy holds it;
      // success would mean that nobody listens there.
      EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
      ::close(fd);
    }
  });
  EXPECT_EQ(status, 0) << tree_.log_text();
  EXPECT_TRUE(running_);

  const std::string first = "Server 1 \"nocred\" (127.0.0.1:" + std::to_string(ports[0]) + ")";
  const std::string second = "Server 2 \"nocred\" (127.0.0.1:" + std::to_string(ports[1]) + ")";
  EXPECT_EQ(record_.built_for(), (std::vector<std::string>{first, second}));
  std::vector<std::string> listening;
  std::vector<std::string> stopped;
  for (const auto& line : tree_.log_lines()) {
    for (const auto* server : {&first, &second}) {
      if (line.find(*server) == std::string::npos)
        continue;
      if (line.find("Started listening.") != std::string::npos)
        listening.push_back(*server);
      if (line.find("Stopped listening.") != std::string::npos)
        stopped.push_back(*server);
    }
  }
  EXPECT_EQ(listening, (std::vector<std::string>{first, second})) << tree_.log_text();
  // Stops may come in either order and be logged more than once. Sorting puts "Server 1" before
  // "Server 2" and dropping repeats leaves one entry for each server that stopped.
  std::sort(stopped.begin(), stopped.end());
  stopped.erase(std::unique(stopped.begin(), stopped.end()), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{first, second})) << tree_.log_text();
  // Each listener's handler hears the stop twice, once from the service's
  // stop and once when the loop reports the port closed; both reach the
  // coordinator, which treats the second as a no-op.
  EXPECT_EQ(record_.disconnected(), 4);
}

TEST_F(StartupTest, PortAlreadyTakenIsAnUnexpectedServerError) {
  // In an optional so that the port can be given back once start has failed.
  std::optional<testing::HeldUdpPort> holder(std::in_place);
  const std::uint16_t taken = holder->port();

  // The taken port belongs to the second server, so one usable port is not enough for start-up to
  // succeed.
  tree_.write_config("config.json", proxy_config("http://127.0.0.1:9", {"nocred", "nocred"},
                                                 {free_udp_port(), taken}));
  EXPECT_EQ(run(options()), 1);
  holder.reset();
  EXPECT_FALSE(running_);
  const std::string text = tree_.log_text();
  EXPECT_THAT(text, HasSubstr(" - ERROR - Unexpected server error: CannotListenError: "));
  EXPECT_THAT(text, HasSubstr(std::to_string(taken)));
}

TEST_F(StartupTest, StopSignalsStopOnceAndStayCaughtHangUpReopensTheLog) {
  tree_.write_config("config.json",
                     proxy_config("http://127.0.0.1:9", {"nocred"}, {free_udp_port()}));
  int stopping = 0;
  // start is called directly, not through run, whose hook would stop the loop itself: here the
  // signals have to do it.
  StartOptions opts = options();
  opts.on_stopping = [&] { ++stopping; };
  // Raised before the loop runs: handled once it does. Without the sets
  // each of these signals would end the test process.
  opts.on_running = [&](platform::EventLoop&) {
    running_ = true;
    // All three are raised before the loop handles the first. SIGHUP must not end the run, and of
    // the two stop signals only one may lead to on_stopping, hence a count of 1.
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
  };
  EXPECT_EQ(start(opts), 0) << tree_.log_text();
  EXPECT_TRUE(running_);
  EXPECT_EQ(stopping, 1);
  EXPECT_THAT(tree_.log_text(), HasSubstr(" - INFO  - Log file reopened."));
  EXPECT_THAT(tree_.log_text(), HasSubstr("Stopped listening."));
}

// A RADIUS client's socket on loopback: one source port for all it sends.
class ClientSocket {
 public:
  // Left unbound: the system picks a source port at the first send and the socket keeps it. RADIUS
  // tells a repeated request by source address, source port and Identifier, so copies have to
  // leave through one socket.
  ClientSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~ClientSocket() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  void send(const std::string& datagram, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// Three nocred servers: the first requires Message-Authenticator (the
// default of the mode), the second only limits Proxy-State, the third does
// neither and is warned about. The third gets one request twice, which
// reaches its handler once or twice as DUPLICATE_DETECTION says.
TEST_F(StartupTest, ListenersTakeTheirSettingsFromTheConfiguration) {
  namespace radius = platform::radius;
  const std::string warning =
      "Access-Requests without Message-Authenticator are accepted. Set "
      "REQUIRE_MESSAGE_AUTHENTICATOR or LIMIT_PROXY_STATE to drop them.";
  for (const bool duplicate_detection : {true, false}) {
    SCOPED_TRACE(duplicate_detection ? "duplicate detection on" : "duplicate detection off");
    // Each run starts a fresh log, because the single warning is counted per run.
    std::filesystem::remove_all(tree_.root() / "logs");
    const std::vector<std::uint16_t> ports = {free_udp_port(), free_udp_port(), free_udp_port()};
    auto config = proxy_config("http://127.0.0.1:9", {"nocred", "nocred", "nocred"}, ports);
    config["PROXY"]["DUPLICATE_DETECTION"] = duplicate_detection;
    // Server 1 drops unsigned requests by the default of mode nocred; the
    // others take them, server 2 unless they carry Proxy-State.
    config["PROXY"]["SERVERS"][1]["REQUIRE_MESSAGE_AUTHENTICATOR"] = false;
    // Written as a string where its neighbour is a boolean; the result for server 2 holds only if
    // the string is taken as true.
    config["PROXY"]["SERVERS"][1]["LIMIT_PROXY_STATE"] = "true";
    config["PROXY"]["SERVERS"][2]["REQUIRE_MESSAGE_AUTHENTICATOR"] = false;
    tree_.write_config("config.json", config);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // Has to equal the server's name as the proxy builds it, since the record is searched by it.
      names.push_back("Server " + std::to_string(i + 1) +
                      " \"nocred\" (127.0.0.1:" + std::to_string(ports[i]) + ")");
    }

    const std::string secret = "testing123";
    // is_signed decides whether the packet gets a Message-Authenticator. Requests to one port that
    // are not meant as copies take different Identifiers, 1 and 2, so that they are not mistaken
    // for duplicates.
    auto request = [&](const std::string& user, std::uint8_t id, bool is_signed) {
      return radius::encode_request(testing::access_request(secret, user, "push", id), is_signed);
    };
    std::thread client;
    StartOptions opts = options();
    opts.on_running = [&](platform::EventLoop& loop) {
      running_ = true;
      // A thread of its own, since the loop runs only after this hook has returned and nothing
      // would be handled while it waited here. loop is captured as a reference to the event loop
      // itself, because the hook's parameter is gone by then.
      client = std::thread([&, &loop = loop] {
        // Each port handles its datagrams in order: once "last" is seen,
        // everything sent before it has been dealt with.
        const ClientSocket socket;
        auto send_datagram = [&](const std::string& datagram, std::uint16_t port) {
          socket.send(datagram, port);
        };
        send_datagram(request("unsigned", 1, false), ports[0]);
        send_datagram(request("last", 2, true), ports[0]);
        // Unsigned like the request after it, so Proxy-State is what gets this one dropped and not
        // the other.
        auto with_proxy_state = testing::access_request(secret, "proxied", "push", 1);
        with_proxy_state.add("Proxy-State", "hop");
        send_datagram(radius::encode_request(with_proxy_state, false), ports[1]);
        send_datagram(request("last", 2, false), ports[1]);
        // Encoded once and sent twice, so that both datagrams are the same bytes.
        const std::string twice = request("twice", 1, false);
        send_datagram(twice, ports[2]);
        send_datagram(twice, ports[2]);
        send_datagram(request("last", 2, false), ports[2]);
        // Stopping the loop before each server has seen "last" could lose datagrams still queued
        // at a port. A server not asked yet has an empty list, which is ruled out before back() is
        // used.
        testing::await_condition(
            [&] {
              return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                const auto users = record_.users_of(name);
                return !users.empty() && users.back() == "last";
              });
            },
            std::chrono::seconds(10), {{}, -1, std::chrono::milliseconds(10)});
        loop.stop();
      });
    };
    const int status = start(opts);
    // The thread uses ports, names and request of this pass, so it has to end before they go out
    // of scope.
    client.join();
    EXPECT_EQ(status, 0) << tree_.log_text();

    using Users = std::vector<std::string>;
    // A dropped request leaves no user name: "unsigned" is missing at server 1 and "proxied" at
    // server 2. Server 3 takes unsigned requests, and its list shows whether the second copy was
    // dropped.
    EXPECT_EQ(record_.users_of(names[0]), Users{"last"});
    EXPECT_EQ(record_.users_of(names[1]), Users{"last"});
    EXPECT_EQ(record_.users_of(names[2]),
              duplicate_detection ? (Users{"twice", "last"}) : (Users{"twice", "twice", "last"}));

    std::vector<std::string> warned;
    for (const auto& line : tree_.log_lines()) {
      if (line.find(warning) != std::string::npos) {
        EXPECT_THAT(line, HasSubstr(" - WARNING - " + names[2] + " - " + warning));
        warned.push_back(line);
      }
    }
    EXPECT_EQ(warned.size(), 1u) << tree_.log_text();
  }
}

// Files read at start-up hold the secrets: one readable beyond the daemon's
// user is named in a warning with its mode. The descriptor limit is logged
// at debug level.
TEST_F(StartupTest, ConfigurationFilesReadableByOthersAreWarnedAbout) {
  struct Case {
    mode_t config_mode;
    bool whitelist;
    mode_t hosts_mode;
    std::vector<std::string> named;  // files warned about, with their modes
  };
  // The second row's hosts file is open to others too but goes unnamed, as the whitelist is off
  // and it is not read. The row with 0400 has to stay last: without root, its config.json could
  // not be opened for writing again by a later row.
  const std::vector<Case> cases = {
      {0600, true, 0600, {}},
      {0644, false, 0644, {"config.json is readable by group or others (mode 0644)"}},
      {0640,
       true,
       0604,
       {"config.json is readable by group or others (mode 0640)",
        "hosts.json is readable by group or others (mode 0604)"}},
      {0400, true, 0640, {"hosts.json is readable by group or others (mode 0640)"}},
  };
  for (const auto& c : cases) {
    // Printed in decimal: 0644 shows as 420.
    SCOPED_TRACE(std::to_string(c.config_mode) + " " + std::to_string(c.hosts_mode));
    std::filesystem::remove_all(tree_.root() / "logs");
    auto config = proxy_config("http://127.0.0.1:9", {"nocred"}, {free_udp_port()});
    config["PROXY"]["USE_HOSTS_WHITELIST"] = c.whitelist;
    config["PROXY"]["DEBUG"] = true;
    tree_.write_config("config.json", config);
    tree_.write_config("hosts.json", std::string(R"(["127.0.0.1"])"));
    // Set after writing, since the mode of a newly created file depends on the umask.
    std::filesystem::permissions(tree_.config_dir() / "config.json",
                                 static_cast<std::filesystem::perms>(c.config_mode));
    std::filesystem::permissions(tree_.config_dir() / "hosts.json",
                                 static_cast<std::filesystem::perms>(c.hosts_mode));
    ASSERT_EQ(run(options()), 0) << tree_.log_text();

    std::vector<std::string> named;
    int descriptor_lines = 0;
    for (const auto& line : tree_.log_lines()) {
      const std::string head =
          "(zolmar.main) - WARNING - The file " + tree_.config_dir().string() + "/";
      if (const auto at = line.find(head); at != std::string::npos) {
        const std::string rest = line.substr(at + head.size());
        // Keeps the text from the file name to the first closing bracket, such as "config.json is
        // readable by group or others (mode 0644)". Without a bracket npos + 1 wraps to 0 and the
        // entry is empty, which fails the comparison below.
        named.push_back(rest.substr(0, rest.find(")") + 1));
        EXPECT_THAT(rest, ::testing::EndsWith(
                              "). It holds secrets: make it readable by the daemon's user only."));
      }
      if (line.find("(zolmar.main) - DEBUG - Open file descriptor limit: ") != std::string::npos)
        ++descriptor_lines;
    }
    EXPECT_EQ(named, c.named) << tree_.log_text();
    EXPECT_EQ(descriptor_lines, 1) << tree_.log_text();
  }
}

// A RUN_AS_USER that names no account ends start-up before any port opens.
// As root, naming no user (or root itself) keeps root, with one warning.
TEST_F(StartupTest, RunAsUser) {
  const std::string root_warning =
      " - WARNING - The daemon runs as root. Set RUN_AS_USER to the user it should switch to once "
      "its ports, log and certificates are open.";
  const auto count = [&](const std::string& text) {
    const auto lines = tree_.log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  const std::uint16_t port = free_udp_port();
  auto config = proxy_config("http://127.0.0.1:9", {"nocred"}, {port});
  config["PROXY"]["RUN_AS_USER"] = "no-such-user-here";
  tree_.write_config("config.json", config);
  // An unknown user is refused whoever runs the test, so this half needs no root.
  EXPECT_EQ(run(options()), 1);
  EXPECT_FALSE(running_);
  EXPECT_TRUE(record_.built_for().empty());
  EXPECT_EQ(count(" - ERROR - Cannot switch to RUN_AS_USER no-such-user-here: no such user"), 1)
      << tree_.log_text();

  if (::geteuid() != 0)
    GTEST_SKIP() << "the rest needs root";
  for (const char* user : {"", "root"}) {
    SCOPED_TRACE(user);
    // The first run's log holds a "Cannot switch" line, which would upset the count of 0 below.
    std::filesystem::remove_all(tree_.root() / "logs");
    config["PROXY"]["RUN_AS_USER"] = user;
    tree_.write_config("config.json", config);
    EXPECT_EQ(run(options()), 0) << tree_.log_text();
    EXPECT_EQ(count(root_warning), 1) << tree_.log_text();
    EXPECT_EQ(count("Cannot switch"), 0) << tree_.log_text();
  }
}

// Every service call holds a descriptor: more than half the limit is lowered.
TEST_F(StartupTest, ServiceCallsAreFittedToTheDescriptorLimit) {
  rlimit limit{};
  // Start-up raises the soft limit to the hard one, so the expected figure is half of rlim_max: a
  // hard limit of 1048576 lowers the setting to 524288.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  auto config = proxy_config("http://127.0.0.1:9", {"nocred"}, {free_udp_port()});
  config["PROXY"]["MAX_SERVICE_CALLS"] = 100000000;
  tree_.write_config("config.json", config);
  ASSERT_EQ(run(options()), 0) << tree_.log_text();
  EXPECT_THAT(
      tree_.log_text(),
      HasSubstr(" - WARNING - MAX_SERVICE_CALLS lowered from 100000000 to " +
                std::to_string(limit.rlim_max / 2) + ", half the open file descriptor limit of " +
                std::to_string(limit.rlim_max) + ".\n"));
}

TEST(StartupEnvironment, EnvironmentIsTheArgumentAfterTheCommand) {
  const char* none[] = {"maind", "start"};
  // The command is argv[1] and the environment argv[2]; what follows is ignored, and with two
  // arguments the result is empty.
  const char* dev[] = {"maind", "start", "dev", "ignored"};
  EXPECT_EQ(get_current_env(2, none), "");
  EXPECT_EQ(get_current_env(4, dev), "dev");
  // The test makes none of these directories, so the paths have to come from the given name alone:
  // the installation is its parent, and the rest hang below one or the other.
  const auto locations = ProgramLocations::from_program_dir("/opt/proxy/bin");
  EXPECT_EQ(locations.installation_dir, "/opt/proxy");
  EXPECT_EQ(locations.dictionary_path, "/opt/proxy/bin/resources/dictionary");
  EXPECT_EQ(locations.config_dir, "/opt/proxy/config");
  EXPECT_EQ(locations.certs_dir, "/opt/proxy/config/certs");
}

}  // namespace
}  // namespace zolmar
