/*
 * Writes small files to a temporary directory and checks how the JSON reader loads them: the line
 * it reports for broken input, its errors for files it cannot read, and the file name it derives
 * from the environment. The last two tests load the example files from the source tree through the
 * same reader and pass them on to the configuration parser. They therefore fail when either the
 * reader, the parser or an example changes its meaning.
 */
#include "config/json_file_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config_test_support.hpp"

namespace zolmar {
namespace {

namespace fs = std::filesystem;

const fs::path DATA_DIR = fs::path(ZOLMAR_SOURCE_DIR) / "tests/config/data";

class JsonFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("zolmar_json_reader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test reads the file. Binary mode keeps line ends as given, which the CRLF case relies on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(JsonFileReaderTest, ReportsTheLineOfASyntaxError) {
  const std::pair<std::string, int> cases[] = {
      {"", 1},
      {"nope", 1},
      {"{\n  \"a\": 1,\n  \"b\": ,\n  \"c\": 3\n}\n", 3},
      {"{\n  \"a\": 1,\n}\n", 3},            // trailing comma: the "}" is at fault
      {"{\n  \"a\": 1\n", 3},                // cut short: the end of the file
      {"{\n  \"a\": \"open\n}\n", 2},        // a newline inside a text
      {"{\r\n  \"a\": ,\r\n}", 2},           // CRLF line ends
      {"{\n\n\n\n  \"a\": \"\xff\"\n}", 5},  // invalid UTF-8
      {"{\"a\": 1}\n\n{\"b\": 2}", 3},       // a second value after the first
      // Numbers beyond a double: the parser's out_of_range, not a parse_error.
      {"{\n  \"AUTH_TIMEOUT\": 1e400\n}\n", 2},
      {"[\n1,\n-8e99999]", 3},
  };
  for (const auto& [text, line] : cases) {
    fs::path path = write("config_dev.json", text);
    try {
      load_json_file(path);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const ConfigException& error) {
      // The message gives the bare file name, without the directory, and the whole of it is
      // compared.
      EXPECT_EQ(std::string(error.what()),
                "Cannot decode config_dev.json file. Make sure it is in proper JSON format. Error "
                "occurred in line: " +
                    std::to_string(line) + ".")
          << text;
    }
  }
}

TEST_F(JsonFileReaderTest, MissingOrUnreadableFile) {
  const fs::path missing = dir_ / "config.json";
  try {
    load_json_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const ConfigException& error) {
    // Unlike a syntax error, a missing file is reported with its full path.
    EXPECT_EQ(std::string(error.what()), "File: " + missing.string() + " not found.");
  }
  // A directory with a fitting name exists but cannot be read as a file; only the exception type
  // is checked.
  fs::create_directory(dir_ / "hosts.json");
  EXPECT_THROW(load_json_file(dir_ / "hosts.json"), ConfigException);
}

TEST_F(JsonFileReaderTest, EnvironmentChoosesTheFile) {
  // An empty environment and prod both mean the plain name. Matching is case-sensitive: "Dev" is
  // not taken for dev and falls back to config.json.
  const std::pair<const char*, const char*> names[] = {
      {"", "config.json"},        {"prod", "config.json"},
      {"dev", "config_dev.json"}, {"staging", "config_staging.json"},
      {"Dev", "config.json"},
  };
  for (const auto& [env, name] : names)
    EXPECT_EQ(env_file_name(env, "config"), name) << env;
  EXPECT_EQ(env_file_name("dev", "hosts"), "hosts_dev.json");

  // With both files present, the value of "file" tells which one was really opened.
  write("config.json", R"({"file": "plain"})");
  write("config_dev.json", R"({"file": "dev"})");
  EXPECT_EQ(load_json_env_file_from_dir("", dir_, "config")["file"], "plain");
  EXPECT_EQ(load_json_env_file_from_dir("dev", dir_, "config")["file"], "dev");
  // config.json is there, yet the reader does not fall back to it when the file of the chosen
  // environment is missing.
  EXPECT_THROW(load_json_env_file_from_dir("staging", dir_, "config"), ConfigException);
}

// The example files double as documentation: keep them parsing, and their
// settings meaning what the documentation says.
TEST(ExampleConfigTest, FullExample) {
  Config config = testing::make_config(load_json_env_file_from_dir("", DATA_DIR, "config"));
  const ProxyConfig& proxy = config.proxy();
  EXPECT_EQ(proxy.zolmar_api, "https://api.zolmar.example");
  EXPECT_TRUE(proxy.use_hosts_whitelist);
  EXPECT_EQ(proxy.log_files_count, 14);
  ASSERT_EQ(proxy.servers.size(), 2u);
  EXPECT_EQ(proxy.servers[0].name, "Server 1 \"standard\" (0.0.0.0:1812)");
  EXPECT_EQ(proxy.servers[0].auth_sources_names, (std::vector<std::string>{"LDAP", "RADIUS"}));
  EXPECT_EQ(proxy.servers[1].name, "Server 2 \"challenge\" (192.0.2.5:1645)");
  EXPECT_EQ(proxy.servers[1].fail_mode, FailMode::deny);

  std::vector<std::string> sections;
  for (const auto& [name, section] : config.items())
    sections.push_back(name);
  EXPECT_EQ(sections, (std::vector<std::string>{"LDAP", "RADIUS", "LDAP_2"}));
  // std::get throws if the section was parsed as another kind, so this line checks the type along
  // with the value.
  EXPECT_EQ(std::get<RadiusConfig>(*config["RADIUS"]).secret, "shared-with-vpn-gateways");
  EXPECT_EQ(std::get<LdapConfig>(*config["LDAP"]).transport_type, TransportType::start_tls);
  // LDAP_2 is read as an LDAP section too, and a port that is not configured stays empty instead
  // of being filled with a default.
  EXPECT_EQ(std::get<LdapConfig>(*config["LDAP_2"]).port, std::nullopt);

  ConfigJson hosts = load_json_env_file_from_dir("", DATA_DIR, "hosts");
  EXPECT_EQ(hosts, ConfigJson::parse(R"(["192.0.2.1", "192.0.2.2"])"));
}

TEST(ExampleConfigTest, MinimalNoCredentialExample) {
  Config config = testing::make_config(load_json_env_file_from_dir("dev", DATA_DIR, "config"));
  ASSERT_EQ(config.proxy().servers.size(), 1u);
  EXPECT_EQ(config.proxy().servers[0].name, "Server 1 \"nocred\" (:18120)");
  EXPECT_EQ(config.proxy().zolmar_api, "http://127.0.0.1:8443");
  EXPECT_TRUE(config.proxy().debug);
  EXPECT_TRUE(config.items().empty());
}

}  // namespace
}  // namespace zolmar
