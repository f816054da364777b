#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "process/install_tree.hpp"
#include "support/await_condition.hpp"
#include "support/stop_process.hpp"

namespace zolmar::testing {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string standard_error;
  std::string standard_output;
};

// Runs `argv` with extra environment variables, collecting both streams.
inline ProgramResult run_program(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::string& standard_input = {}) {
  int err_pipe[2], out_pipe[2], in_pipe[2];
  if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(in_pipe) != 0)
    return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1]})
      ::close(fd);
    for (const auto& variable : extra_env)
      ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (!standard_input.empty() &&
      ::write(in_pipe[1], standard_input.data(), standard_input.size()) < 0) {
  }
  ::close(in_pipe[1]);
  ProgramResult result;
  pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_error, &result.standard_output};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
        continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// `condition` within `limit`, for what has no event of its own to wait on.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return await_condition(condition, limit);
}

inline bool process_alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The built maind, hard-linked into a temporary installation tree so that its
// program directory is the tree's bin/; pid files go to the tree's run/.
class MaindInstall {
 public:
  MaindInstall() {
    std::filesystem::create_directories(run_dir());
    std::error_code error;
    std::filesystem::create_hard_link(MAIND_PATH, maind(), error);
    if (error)
      std::filesystem::copy_file(MAIND_PATH, maind());
  }
  ~MaindInstall() {
    // Stops whatever daemon a test left running, by its pid.
    for (const auto& entry : std::filesystem::directory_iterator(run_dir())) {
      if (entry.is_symlink())
        continue;
      std::ifstream in(entry.path());
      pid_t pid = 0;
      if (in >> pid && pid > 0)
        stop_process(pid, std::chrono::seconds(10));
    }
  }

  const InstallTree& tree() const { return tree_; }
  std::filesystem::path maind() const { return tree_.bin() / "maind"; }
  std::filesystem::path run_dir() const { return tree_.root() / "run"; }
  std::filesystem::path pidfile(const std::string& env = {}) const {
    return run_dir() / (env.empty() ? "zolmarauthproxy.pid" : "zolmarauthproxy-" + env + ".pid");
  }

  // `wrapper` goes in front of the command line, e.g. {"prlimit",
  // "--nofile=1024:1024", "--"} to start the daemon with other limits.
  ProgramResult run(const std::vector<std::string>& args,
                    const std::vector<std::string>& wrapper = {}) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(maind().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {"ZOLMAR_PIDFILE_DIR=" + run_dir().string()});
  }

  // The pid in the pid file once the daemon has written it; 0 if it never does.
  pid_t wait_for_pid(const std::string& env = {}) const {
    pid_t pid = 0;
    await_files([&] {
      std::ifstream in(pidfile(env));
      return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
  }

  // Once the log has `text`; false if it does not within the wait limit.
  bool log_contains(const std::string& text) const {
    return await_files([&] { return tree_.log_text().find(text) != std::string::npos; });
  }

  // Once the log says "Started listening." for `servers` servers; false if
  // it does not within the wait limit.
  bool all_listening(std::size_t servers) const {
    return await_files([&] {
      const auto text = tree_.log_text();
      std::size_t listening = 0;
      for (auto at = text.find("Started listening."); at != std::string::npos;
           at = text.find("Started listening.", at + 1))
        ++listening;
      return listening == servers;
    });
  }

  // Once `condition` holds, checked again whenever the daemon writes its
  // log or its pid file; false if it does not within `limit`.
  bool await_files(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // The recheck is a safety net only: the daemon's writes wake the wait.
    return await_condition(
        condition, limit,
        {{run_dir(), tree_.log_file().parent_path()}, -1, std::chrono::milliseconds(500)});
  }

 private:
  InstallTree tree_;
};

}  // namespace zolmar::testing
