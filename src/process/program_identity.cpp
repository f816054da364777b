/*
 * Decides from /proc whether a pid runs this program. of() first checks that the process exists,
 * then compares executables by device and inode, and last by path. Where the exe link may not be
 * read, it compares command names instead.
 */
#include "process/program_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace zolmar {
namespace {

struct ProcessStat {
  std::string command;
  char state = '?';
};

// "<pid> (<command>) <state> ...": the command may hold blanks and ")".
ProcessStat read_stat(const std::filesystem::path& process_dir) {
  std::ifstream in(process_dir / "stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  ProcessStat result;
  const auto open = text.find('(');
  // The last ")" closes the command: "7 (a) b) S 1" gives command "a) b" and state "S". An
  // unreadable file yields no brackets, hence an empty command and state "?".
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return result;
  result.command = text.substr(open + 1, close - open - 1);
  if (close + 2 < text.size())
    result.state = text[close + 2];
  return result;
}

}  // namespace

ProgramIdentity::ProgramIdentity(std::filesystem::path self_exe) : self_exe_(std::move(self_exe)) {}

ProgramIdentity::Match ProgramIdentity::of(pid_t pid) const {
  if (pid <= 0)
    return Match::other_program;
  const std::filesystem::path process_dir = "/proc/" + std::to_string(pid);
  struct stat entry {};
  if (::stat(process_dir.c_str(), &entry) != 0)
    return Match::gone;
  const std::filesystem::path exe = process_dir / "exe";
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(exe, error);
  if (error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
      const ProcessStat theirs = read_stat(process_dir);
      // The empty check keeps two failed reads from counting as equal names.
      return !theirs.command.empty() && theirs.command == read_stat("/proc/self").command
                 ? Match::this_program
                 : Match::other_program;
    }
    // No executable: a process that has ended (a zombie), or a kernel thread.
    const char state = read_stat(process_dir).state;
    return state == 'Z' || state == 'X' ? Match::gone : Match::other_program;
  }
  struct stat theirs {};
  struct stat ours {};
  // stat follows both links to the files themselves, so one binary reached under two paths still
  // matches.
  if (::stat(exe.c_str(), &theirs) == 0 && ::stat(self_exe_.c_str(), &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
    return Match::this_program;
  }
  // A self_exe_ that is no symbolic link is taken as the path itself.
  std::filesystem::path self_path = std::filesystem::read_symlink(self_exe_, error);
  if (error)
    self_path = self_exe_;
  // Replacing the binary on disk changes its inode, and the kernel then marks the old process's
  // link: "/opt/d (deleted)" against our "/opt/d" is still this program.
  return target.native() == self_path.native() + " (deleted)" ? Match::this_program
                                                              : Match::other_program;
}

}  // namespace zolmar
