#include "process/configuration_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

namespace zolmar {
namespace {

// The configuration holds the secrets: only its owner and the daemon may read
// it. A packaged installation gives it to root with the daemon's group (0640).
TEST(ConfigurationFilesTest, OnlyOwnerAndTheDaemonsGroupMayRead) {
  constexpr gid_t DAEMON = 998;
  struct Case {
    mode_t mode;
    gid_t file_group;
    std::optional<gid_t> daemon_group;  // primary group of RUN_AS_USER
    bool warned;
  };
  const Case cases[] = {
      {0600, DAEMON, DAEMON, false},
      {0640, DAEMON, DAEMON, false},       // root:daemon 0640, as packaged
      {0640, 4, DAEMON, true},             // another group can read it
      {0640, DAEMON, std::nullopt, true},  // no RUN_AS_USER: the group is not the daemon's
      {0640, 0, 0, true},                  // RUN_AS_USER with root's group does not count
      {0604, DAEMON, DAEMON, true},        // others can read it
      {0644, DAEMON, DAEMON, true},
      {0400, 4, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " group " << c.file_group);
    EXPECT_EQ(
        ConfigurationFiles::readable_beyond_daemon(S_IFREG | c.mode, c.file_group, c.daemon_group),
        c.warned);
  }
}

}  // namespace
}  // namespace zolmar
