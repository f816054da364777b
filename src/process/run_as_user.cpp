/*
 * Looks up an account and turns a root process into it for good. switch_to() hands over the log
 * directory and files while it is still root, then drops groups, group id and user id in that
 * order, and finally checks that the change holds. Each failed step throws PrivilegeError, and
 * steps already done are not undone, so a caller should end the process on failure.
 */
#include "process/run_as_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zolmar {
namespace {

[[noreturn]] void fail(const std::string& step, int error) {
  throw PrivilegeError(step + ": " + std::strerror(error));
}

void give(const std::filesystem::path& path, int flags, const RunAsUser& user) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. With O_NOFOLLOW a
  // symbolic link gives ELOOP, reported as EPERM because the link is refused, not looping.
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    fail("cannot open " + path.string(), errno == ELOOP ? EPERM : errno);
  struct stat status {};
  int error = 0;
  // The checks and the change of owner go through one descriptor, so renaming the path in between
  // cannot redirect them to another file.
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISREG(status.st_mode) && status.st_nlink != 1) {
    ::close(fd);
    throw PrivilegeError(path.string() + " has more than one name");
  } else if (::fchown(fd, user.uid, user.gid) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0)
    fail("cannot give " + path.string() + " to " + user.name, error);
}

}  // namespace

RunAsUser RunAsUser::look_up(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  // ERANGE means the entry did not fit. The buffer doubles, 16384 to 32768 and so on, until it has
  // reached 1 MiB; after that ERANGE is reported like other errors.
  while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0)
    fail("cannot look up the user", error);
  if (found == nullptr)
    throw PrivilegeError("no such user");
  return RunAsUser{name, entry.pw_uid, entry.pw_gid};
}

bool RunAsUser::is_current() const {
  return ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid;
}

void RunAsUser::switch_to(const std::filesystem::path& directory,
                          const std::vector<std::filesystem::path>& files) const {
  if (is_current())
    return;
  if (::geteuid() != 0)
    throw PrivilegeError("only root can switch to another user");
  give(directory, O_DIRECTORY, *this);
  for (const auto& file : files)
    give(file, O_NOFOLLOW, *this);
  // Groups first: once the user id is dropped, they can no longer be changed.
  if (::setgroups(1, &gid) != 0)
    fail("setgroups", errno);
  if (::setgid(gid) != 0)
    fail("setgid", errno);
  if (::setuid(uid) != 0)
    fail("setuid", errno);
  // setuid() by root also replaces the saved user id, so both attempts must fail. An account whose
  // own id is 0 is exempt, since they would succeed.
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
    throw PrivilegeError("root could be taken back after setuid");
  if (!is_current())
    throw PrivilegeError("the user and group ids did not change");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    fail("PR_SET_NO_NEW_PRIVS", errno);
  // Changing ids resets this to the system's setting: set it again.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    fail("PR_SET_DUMPABLE", errno);
}

}  // namespace zolmar
