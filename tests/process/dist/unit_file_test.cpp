/*
 * Writes the systemd unit through the project's CMake script and checks the result twice: line by
 * line against the settings it must and must not hold, then with systemd-analyze, which has to
 * accept it and rate its exposure within a bound. InstalledUnit does the writing in its
 * constructor, so the test looks at the script's status before it reads the text. The tree has to
 * stay alive throughout, because the unit names the program inside it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "process/install_tree.hpp"
#include "support/run_command.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool have_systemd_analyze() {
  return run_command("systemd-analyze --version").status == 0;
}

// The unit written as `cmake --install` writes it, for an installation tree
// whose bin/maind is the built program (verify checks that ExecStart exists).
class InstalledUnit {
 public:
  explicit InstalledUnit(const std::string& service_user) {
    // InstallTree makes bin and config but no logs, which the unit lists under ReadWritePaths.
    std::filesystem::create_directories(tree_.root() / "logs");
    std::error_code error;
    // A hard link costs no copying but fails across file systems; the error_code form reports that
    // without throwing, and a copy takes its place.
    std::filesystem::create_hard_link(MAIND_PATH, tree_.bin() / "maind", error);
    if (error)
      std::filesystem::copy_file(MAIND_PATH, tree_.bin() / "maind");
    // cmake handles its arguments in order, so the -D definitions have to stand before -P for the
    // script to see them.
    written_ = run_command(std::string(CMAKE_COMMAND_PATH) + " -DZOLMAR_INSTALL_DIR=" +
                           tree_.root().string() + " -DZOLMAR_SERVICE_USER=" + service_user +
                           " -DZOLMAR_UNIT_FILE=" + path().string() + " -P " WRITE_UNIT_SCRIPT);
  }

  std::filesystem::path path() const { return tree_.root() / "zolmarauthproxy.service"; }
  const InstallTree& tree() const { return tree_; }
  const CommandRun& written() const { return written_; }
  std::string text() const {
    std::ifstream in(path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Owns the directory: the unit file and the linked program vanish with this object.
  InstallTree tree_;
  CommandRun written_;
};

// Read from "→ Overall exposure level for zolmarauthproxy.service: 1.2 OK".
double overall_exposure(const std::string& report) {
  // A report without the label or the colon gives 99, above the bounds in the table, so an
  // unreadable report fails instead of passing as 0. Otherwise the number starts two characters
  // after the colon and strtod stops at the blank behind it: ": 1.2 OK" gives 1.2.
  const std::string label = "Overall exposure level for ";
  const auto line = report.find(label);
  const auto colon = line == std::string::npos ? line : report.find(": ", line);
  if (colon == std::string::npos)
    return 99.0;
  return std::strtod(report.c_str() + colon + 2, nullptr);
}

TEST(UnitFileTest, InstalledUnitIsValidAndHardened) {
  if (!have_systemd_analyze())
    GTEST_SKIP() << "systemd-analyze is not installed: cannot check the unit";
  struct Case {
    const char* what;
    std::string service_user;
    std::vector<std::string> present;  // whole lines
    std::vector<std::string> absent;
    double max_exposure;
  };
  const std::vector<Case> cases = {
      // The packaged case: started unprivileged, nothing to switch to.
      {"with a service user",
       "zolmarauthproxy",
       {"User=zolmarauthproxy", "Group=zolmarauthproxy",
        "CapabilityBoundingSet=", "SystemCallFilter=~@privileged @resources"},
       {},
       2.0},
      // Started as root, the proxy switches to RUN_AS_USER: that needs the
      // identity and ownership capabilities until the switch drops them.
      {"without a service user",
       "",
       {"CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_DAC_OVERRIDE"},
       {"User=", "CapabilityBoundingSet="},
       2.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InstalledUnit unit(c.service_user);
    ASSERT_EQ(unit.written().status, 0) << unit.written().output;
    const std::string text = unit.text();
    const std::string root = unit.tree().root().string();
    // Compared as whole lines, so "CapabilityBoundingSet=" stands for the empty set and does not
    // match the longer line that lists capabilities.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    for (const std::string& line : std::vector<std::string>{
             "Type=notify", "ExecStart=" + root + "/bin/maind run", "Restart=on-failure",
             "ConditionPathExists=" + root + "/config/config.json",
             "ReadWritePaths=" + root + "/logs", "ProtectSystem=strict", "NoNewPrivileges=yes",
             "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "SystemCallFilter=@system-service",
             "LimitNOFILE=65536", "RuntimeDirectory=zolmarauthproxy"})
      EXPECT_THAT(lines, ::testing::Contains(line)) << text;
    for (const auto& line : c.present)
      EXPECT_THAT(lines, ::testing::Contains(line)) << text;
    for (const auto& line : c.absent)
      EXPECT_THAT(lines, Not(::testing::Contains(line))) << text;
    EXPECT_THAT(text, Not(HasSubstr("@ZOLMAR_"))) << "a placeholder was left";

    // Verify reads every unit it pulls in; only lines about ours count.
    const auto verified = run_command("systemd-analyze verify " + unit.path().string());
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_THAT(verified.output, Not(HasSubstr(unit.path().string()))) << verified.output;

    // Offline mode rates the file on disk, so the unit does not have to be loaded in a running
    // systemd.
    const auto security =
        run_command("systemd-analyze security --offline=true " + unit.path().string());
    EXPECT_EQ(security.status, 0) << security.output;
    EXPECT_LE(overall_exposure(security.output), c.max_exposure) << security.output;
  }
}

}  // namespace
}  // namespace zolmar::testing
