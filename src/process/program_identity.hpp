#pragma once

#include <sys/types.h>

#include <filesystem>

namespace zolmar {

// Whether a process runs this program: what `stop` asks before it signals
// the pid named by a pid file, so that a pid file naming another process
// (written by someone else, or left behind and its pid reused) stops nothing
// but its own daemon.
//
// The process's executable (/proc/<pid>/exe) must be the same file as ours:
// same device and inode. Two cases need more than that:
//   - the binary was replaced since the daemon started (an upgrade): the
//     kernel then names the old file "<our path> (deleted)", which counts as
//     this program;
//   - the kernel hides the executable of a non-dumpable process (the daemon
//     makes itself one) from a caller without CAP_SYS_PTRACE, even one of its
//     own user: then the process's command name must be ours.
class ProgramIdentity {
 public:
  enum class Match {
    this_program,
    other_program,
    // No such process, or one that has ended and not been reaped.
    gone,
  };

  // `self_exe`: the program to compare with, by default the running one.
  explicit ProgramIdentity(std::filesystem::path self_exe = "/proc/self/exe");

  Match of(pid_t pid) const;

 private:
  std::filesystem::path self_exe_;
};

}  // namespace zolmar
