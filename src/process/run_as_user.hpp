#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/named_error.hpp"

namespace zolmar {

// The account cannot be found or the switch to it failed.
using PrivilegeError = platform::NamedErrorOf<"PrivilegeError">;

// The user the daemon runs as once its ports, log and certificates are open
// (RUN_AS_USER), with that user's primary group.
struct RunAsUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;

  // Throws PrivilegeError when there is no such user.
  static RunAsUser look_up(const std::string& name);

  // True when the process runs as this user and group already.
  bool is_current() const;

  // Makes this user the process's only identity, for good: supplementary
  // groups reduced to its primary group, then group and user ids, then no
  // new privileges (no set-user-id program can give any back) and no core
  // dumps. First `directory` and `files` (in it) are given to the user, so
  // that the logs can still be written, reopened and rotated afterwards.
  // `directory` is followed when it is a symbolic link (the administrator
  // may place it elsewhere); a file never is, and must have one name: the
  // directory was the user's on an earlier run, and a link planted there
  // must not make root give away another file.
  //
  // Nothing happens when the process runs as this user already. Only root
  // can switch to another user: for anyone else it fails. Throws
  // PrivilegeError naming the step that failed.
  void switch_to(const std::filesystem::path& directory,
                 const std::vector<std::filesystem::path>& files) const;
};

}  // namespace zolmar
