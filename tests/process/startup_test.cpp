#include "process/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process/install_tree.hpp"

namespace zolmar {
namespace {

using testing::free_udp_port;
using ::testing::HasSubstr;
using testing::InstallTree;
using testing::proxy_config;

// Records which servers got a coordinator and whether it was disconnected.
struct CoordinatorRecord {
  std::vector<std::string> built_for;
  int disconnected = 0;
};

class RecordingCoordinator : public SecondFactorCoordinator {
 public:
  explicit RecordingCoordinator(CoordinatorRecord& record) : record_(record) {}
  boost::asio::awaitable<void> authenticate(UserEmail, std::shared_ptr<RadiusTransporter>,
                                            AppendMode) override {
    co_return;
  }
  std::int64_t can_start_2fa_in(const std::string&) override { return 0; }
  void disconnect() override { ++record_.disconnected; }

 private:
  CoordinatorRecord& record_;
};

class StartupTest : public ::testing::Test {
 protected:
  StartOptions options(std::string env = {}) {
    StartOptions result;
    result.locations = ProgramLocations::from_program_dir(tree.bin());
    result.env = std::move(env);
    result.build_coordinator = [this](const ProxyConfig&, const ServerConfig& server,
                                      std::shared_ptr<ZolmarClient>) {
      record.built_for.push_back(server.name);
      return std::make_shared<RecordingCoordinator>(record);
    };
    return result;
  }

  // Starts, lets `while_running` look at the running proxy, then stops it as
  // SIGINT would. Returns start's result.
  int run(StartOptions opts, const std::function<void()>& while_running = {}) {
    opts.on_running = [&](platform::EventLoop& loop) {
      running = true;
      if (while_running)
        while_running();
      loop.stop();
    };
    return start(opts);
  }

  InstallTree tree;
  CoordinatorRecord record;
  bool running = false;
};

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
       "File: " + (tree.config_dir() / "config.json").string() + " not found."},
      {"dev reads config_dev.json",
       "dev",
       {{"config.json", cfg(false)}},
       "File: " + (tree.config_dir() / "config_dev.json").string() + " not found."},
      {"JSON fault names its line",
       "staging",
       {{"config_staging.json", "{\n  \"PROXY\": {\n    \"A\": 1,\n  }\n}\n"}},
       "Cannot decode config_staging.json file. Make sure it is in proper JSON format. Error "
       "occurred in line: 4."},
      {"invalid configuration", "", {{"config.json", R"({"PROXY": {"RADIUS_SECRET": "s"}})"}}, ""},
      {"whitelist on, hosts missing",
       "prod",
       {{"config.json", cfg(true)}},
       "File: " + (tree.config_dir() / "hosts.json").string() + " not found."},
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
    std::filesystem::remove_all(tree.config_dir());
    std::filesystem::create_directories(tree.config_dir());
    std::filesystem::remove_all(tree.root() / "logs");
    for (const auto& [name, text] : c.files)
      tree.write_config(name, text);
    running = false;
    EXPECT_EQ(run(options(c.env)), 1);
    EXPECT_FALSE(running);
    const auto lines = tree.log_lines();
    ASSERT_EQ(lines.size(), 1u) << tree.log_text();
    EXPECT_THAT(lines[0], HasSubstr(prefix + c.expected));
    EXPECT_TRUE(record.built_for.empty());
  }
}

TEST_F(StartupTest, MissingDictionaryIsAConfigurationFault) {
  tree.write_config("config.json", proxy_config("http://127.0.0.1:9", {"nocred"}, {1812}));
  std::filesystem::remove(tree.bin() / "resources" / "dictionary");
  EXPECT_EQ(run(options()), 1);
  EXPECT_FALSE(running);
  EXPECT_THAT(tree.log_text(),
              HasSubstr("(main) - ERROR - Error occurred while reading configuration file. "));
}

TEST_F(StartupTest, ServersListenInConfiguredOrderAndAllStopOnStop) {
  const std::vector<std::uint16_t> ports = {free_udp_port(), free_udp_port()};
  auto config = proxy_config("http://127.0.0.1:9", {"nocred", "nocred"}, ports);
  // Whitelist off: a broken hosts file is never read.
  tree.write_config("config.json", config);
  tree.write_config("hosts.json", std::string("not json at all"));
  const int status = run(options(), [&] {
    for (const auto port : ports) {
      // The port is taken by the proxy now.
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
      ::close(fd);
    }
  });
  EXPECT_EQ(status, 0) << tree.log_text();
  EXPECT_TRUE(running);

  const std::string first = "Server 1 \"nocred\" (127.0.0.1:" + std::to_string(ports[0]) + ")";
  const std::string second = "Server 2 \"nocred\" (127.0.0.1:" + std::to_string(ports[1]) + ")";
  EXPECT_EQ(record.built_for, (std::vector<std::string>{first, second}));
  std::vector<std::string> listening;
  std::vector<std::string> stopped;
  for (const auto& line : tree.log_lines()) {
    for (const auto* server : {&first, &second}) {
      if (line.find(*server) == std::string::npos)
        continue;
      if (line.find("Started listening.") != std::string::npos)
        listening.push_back(*server);
      if (line.find("Stopped listening.") != std::string::npos)
        stopped.push_back(*server);
    }
  }
  EXPECT_EQ(listening, (std::vector<std::string>{first, second})) << tree.log_text();
  std::sort(stopped.begin(), stopped.end());
  stopped.erase(std::unique(stopped.begin(), stopped.end()), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{first, second})) << tree.log_text();
  // Each listener's handler hears the stop twice, once from the service's
  // stop and once when the loop reports the port closed; both reach the
  // coordinator, which treats the second as a no-op.
  EXPECT_EQ(record.disconnected, 4);
}

TEST_F(StartupTest, PortAlreadyTakenIsAnUnexpectedServerError) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t taken = ntohs(address.sin_port);

  tree.write_config("config.json", proxy_config("http://127.0.0.1:9", {"nocred", "nocred"},
                                                {free_udp_port(), taken}));
  EXPECT_EQ(run(options()), 1);
  ::close(fd);
  EXPECT_FALSE(running);
  const std::string text = tree.log_text();
  EXPECT_THAT(text, HasSubstr(" - ERROR - Unexpected server error: CannotListenError: "));
  EXPECT_THAT(text, HasSubstr(std::to_string(taken)));
}

TEST(StartupEnvironment, EnvironmentIsTheArgumentAfterTheCommand) {
  const char* none[] = {"maind", "start"};
  const char* dev[] = {"maind", "start", "dev", "ignored"};
  EXPECT_EQ(get_current_env(2, none), "");
  EXPECT_EQ(get_current_env(4, dev), "dev");
  const auto locations = ProgramLocations::from_program_dir("/opt/proxy/bin");
  EXPECT_EQ(locations.installation_dir, "/opt/proxy");
  EXPECT_EQ(locations.dictionary_path, "/opt/proxy/bin/resources/dictionary");
  EXPECT_EQ(locations.config_dir, "/opt/proxy/config");
  EXPECT_EQ(locations.certs_dir, "/opt/proxy/config/certs");
}

}  // namespace
}  // namespace zolmar
