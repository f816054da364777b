/*
 * Gives tests an installation directory of their own and the JSON configuration to put in it. The
 * constructor lays out the directories with the dictionary, tests add files with write_config and
 * read the log back afterwards, and the destructor removes the whole tree. The paths are derived
 * from root_, which is set once.
 */
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_port.hpp"

namespace zolmar::testing {

// A throw-away installation directory under the build tree:
// bin/resources/dictionary, config/certs/, logs/.
class InstallTree {
 public:
  InstallTree() {
    // The process id keeps test programs running side by side apart, the random number several
    // trees in one process.
    std::random_device random;
    root_ = std::filesystem::path(ZOLMAR_BINARY_DIR) / "test_trees" /
            ("install-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(bin() / "resources");
    std::filesystem::create_directories(config_dir() / "certs");
    std::filesystem::copy_file(
        std::filesystem::path(ZOLMAR_SOURCE_DIR) / "resources" / "dictionary",
        bin() / "resources" / "dictionary");
  }
  ~InstallTree() {
    // remove_all without an error_code can throw, and an exception leaving a destructor ends the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would delete the directory while the first object still uses it.
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path log_file() const { return root_ / "logs" / "zolmarauthproxy.log"; }

  // Pass text as a std::string: a bare literal converts equally well to json, and the call would
  // not compile.
  void write_config(const std::string& name, const std::string& text) const {
    std::ofstream(config_dir() / name) << text;
  }
  void write_config(const std::string& name, const nlohmann::json& value) const {
    write_config(name, value.dump(2));
  }

  std::string log_text() const {
    std::ifstream in(log_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path root_;
};

// A configuration with one server per entry of `modes`, each on its port.
inline nlohmann::json proxy_config(const std::string& api, const std::vector<std::string>& modes,
                                   const std::vector<std::uint16_t>& ports) {
  nlohmann::json servers = nlohmann::json::array();
  // ports needs at least as many entries as modes. Tokens count from 1, so the first server gets
  // "token-1".
  for (std::size_t i = 0; i < modes.size(); ++i) {
    servers.push_back({{"IP", "127.0.0.1"},
                       {"PORT", ports[i]},
                       {"MODE", modes[i]},
                       {"ZOLMAR_TOKEN", "token-" + std::to_string(i + 1)},
                       {"ZOLMAR_SECRET", "sim-secret"},
                       {"AUTH_METHOD", "push"},
                       {"FAIL_MODE", "deny"}});
  }
  return {{"PROXY", {{"RADIUS_SECRET", "testing123"}, {"ZOLMAR_API", api}, {"SERVERS", servers}}}};
}

}  // namespace zolmar::testing
