/*
 * Runs Daemon::stop against a table of pid files and checks what it returns, what it prints on
 * standard error, whether the process named is still alive and whether the file is still there.
 * For a row, the loop gets the process first, because its pid has to go into the file, then lets
 * the row's function write the file and calls stop. The directory and the process belong to one
 * pass of the loop, so a daemon that stop spared is killed before the next row begins.
 */
#include "process/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "process/child_process.hpp"

namespace zolmar {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr uid_t NOBODY = 65534;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zolmar-pid-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What stop does with a pid file: the daemon is a detached process started
// by this test (it runs this program); the other program is `sleep`. Only a pid
// file that is ours alone, naming a running process of this program, gets a
// signal sent.
TEST(DaemonStopTest, SignalsOnlyOurDaemonNamedByATrustedPidFile) {
  enum class Target { daemon, other_program, ended };
  struct Case {
    const char* name;
    Target target;
    // Writes the pid file at `path` naming `pid`.
    std::function<void(const fs::path& path, pid_t pid)> write;
    bool signalled;
    std::string message;  // the reason in the read message; "" for none
    bool pidfile_removed;
    bool needs_root = false;
  };
  const auto plain = [](const std::string& suffix = "\n") {
    return [suffix](const fs::path& path, pid_t pid) { std::ofstream(path) << pid << suffix; };
  };
  // The pid is left unused: the row still starts a daemon, which must survive a file that does not
  // name it.
  const auto text = [](const std::string& content) {
    return [content](const fs::path& path, pid_t) { std::ofstream(path) << content; };
  };
  const std::vector<Case> cases = {
      {"our daemon", Target::daemon, plain(), true, "", true},
      {"our daemon, blanks around the pid", Target::daemon, plain("  \n\n"), true, "", true},
      {"another program", Target::other_program, plain(), false, "is not a zolmarauthproxy daemon",
       false},
      {"a process that has ended", Target::ended, plain(), false, "", true},
      {"owned by another user", Target::daemon,
       [](const fs::path& path, pid_t pid) {
         std::ofstream(path) << pid << "\n";
         ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
       },
       false, "owned by another user", false, true},
      {"a symbolic link to a file naming our daemon", Target::daemon,
       [](const fs::path& path, pid_t pid) {
         std::ofstream(path.string() + ".real") << pid << "\n";
         fs::create_symlink(path.string() + ".real", path);
       },
       false, "a symbolic link", false},
      {"a second name of a file naming our daemon", Target::daemon,
       [](const fs::path& path, pid_t pid) {
         std::ofstream(path.string() + ".real") << pid << "\n";
         fs::create_hard_link(path.string() + ".real", path);
       },
       false, "has more than one name", false},
      {"a directory", Target::daemon,
       [](const fs::path& path, pid_t) { fs::create_directory(path); }, false, "not a regular file",
       false},
      {"not a number", Target::daemon, text("12ab\n"), false, "not a process id: '12ab'", false},
      {"-1, every process we may signal", Target::daemon, text("-1"), false,
       "not a process id: '-1'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the row counts as a failure, yet the remaining rows still run.
    if (c.needs_root && ::geteuid() != 0) {
      ADD_FAILURE() << "needs root to give the pid file to another user";
      continue;
    }
    TempDir dir;
    const fs::path pidfile = dir.path() / "zolmarauthproxy.pid";
    std::optional<ChildProcess> child;
    pid_t pid = 0;
    switch (c.target) {
      case Target::daemon:
        // A direct child would stay in the process table as a zombie after the signal until this
        // test reaped it. A detached one disappears by itself, which lets running() tell that stop
        // ended it.
        child.emplace(ChildProcess::detached());
        pid = child->pid();
        break;
      case Target::other_program:
        child.emplace(ChildProcess::sleeping());
        pid = child->pid();
        break;
      case Target::ended:
        // Reaped at once, so the pid no longer stands for even a zombie when stop reads it. child
        // stays empty, and the check for a running process is left out.
        pid = ::fork();
        if (pid == 0)
          ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        break;
    }
    c.write(pidfile, pid);

    ::testing::internal::CaptureStderr();
    const int status = Daemon(pidfile.string()).stop();
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 0);
    if (c.message.empty()) {
      EXPECT_EQ(said, "");
    } else {
      // Standard error has to match to the last character, with no newline at the end. For the
      // sleeping process, pid 4711 would give ": process 4711 is not a zolmarauthproxy daemon".
      const std::string expected =
          "zolmarauthproxy: Error occurred while trying to read the pidfile " + pidfile.string() +
          ": " + (c.target == Target::other_program ? "process " + std::to_string(pid) + " " : "") +
          c.message;
      EXPECT_EQ(said, expected);
    }
    if (child) {
      // Asked straight after stop, so a signalled daemon has to be gone by the time stop returns.
      EXPECT_EQ(child->running(), !c.signalled);
    }
    // symlink_status looks at the link itself, so the symbolic link row checks the pid file and
    // not the file it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(pidfile)), !c.pidfile_removed);
  }
}

}  // namespace
}  // namespace zolmar
