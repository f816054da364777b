#include "process/program_identity.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process/child_process.hpp"

namespace zolmar {
namespace {

namespace fs = std::filesystem;
using Match = ProgramIdentity::Match;
using testing::ChildProcess;

constexpr uid_t NOBODY = 65534;

TEST(ProgramIdentityTest, ProcessesOfThisProgramAndOthers) {
  const ProgramIdentity identity;
  auto ours = ChildProcess::fork_and_wait();
  auto other = ChildProcess::sleeping();
  EXPECT_EQ(identity.of(ours.pid()), Match::this_program);
  EXPECT_EQ(identity.of(::getpid()), Match::this_program);
  EXPECT_EQ(identity.of(other.pid()), Match::other_program);

  // Ended but not reaped, then reaped: gone either way.
  ::kill(ours.pid(), SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ours.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(identity.of(ours.pid()), Match::gone);
  ours.wait_for_signal();
  EXPECT_EQ(identity.of(ours.pid()), Match::gone);
}

// The daemon's binary replaced while it runs (an upgrade moves the new file
// over the old one): the running daemon is still this program, for the new
// binary at the same path, and not for a copy elsewhere.
TEST(ProgramIdentityTest, BinaryReplacedSinceTheProcessStarted) {
  std::string pattern = (fs::temp_directory_path() / "zolmar-exe-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path sleep_binary = "/bin/sleep";
  const fs::path program = dir / "maind";
  const fs::path elsewhere = dir / "copy";
  fs::copy_file(sleep_binary, program);
  fs::copy_file(sleep_binary, elsewhere);
  fs::create_hard_link(program, dir / "second-name");
  {
    auto running = ChildProcess::sleeping(program.c_str());
    EXPECT_EQ(ProgramIdentity(program).of(running.pid()), Match::this_program);
    EXPECT_EQ(ProgramIdentity(dir / "second-name").of(running.pid()), Match::this_program);
    EXPECT_EQ(ProgramIdentity(elsewhere).of(running.pid()), Match::other_program);

    fs::copy_file(sleep_binary, dir / "maind.new");
    fs::rename(dir / "maind.new", program);
    EXPECT_EQ(ProgramIdentity(program).of(running.pid()), Match::this_program);
    EXPECT_EQ(ProgramIdentity(elsewhere).of(running.pid()), Match::other_program);
  }
  fs::remove_all(dir);
}

// A caller that may not look at a process's executable (here: another user,
// without CAP_SYS_PTRACE) compares command names. The check runs in a child
// that has become nobody; its exit status is the answer.
TEST(ProgramIdentityTest, HiddenExecutableIsJudgedByItsCommandName) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to check as another user";
  auto ours = ChildProcess::fork_and_wait([] { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); });
  auto renamed = ChildProcess::fork_and_wait([] {
    ::prctl(PR_SET_NAME, "renamed", 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  });
  const auto judged_by_nobody = [](pid_t pid) {
    const pid_t checker = ::fork();
    if (checker == 0) {
      if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
        ::_exit(100);
      // The executable is out of reach for this caller: the test's premise.
      std::error_code hidden;
      const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", hidden);
      if (!hidden || !target.empty())
        ::_exit(101);
      ::_exit(static_cast<int>(ProgramIdentity().of(pid)));
    }
    int status = 0;
    ::waitpid(checker, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(judged_by_nobody(ours.pid()), static_cast<int>(Match::this_program));
  EXPECT_EQ(judged_by_nobody(renamed.pid()), static_cast<int>(Match::other_program));
}

}  // namespace
}  // namespace zolmar
