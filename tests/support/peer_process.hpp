#pragma once

// A real peer a test runs next to the code under test (a directory, a
// RADIUS server, a store, a proxy, the daemon itself): started from its
// command line with its output going to a file, awaited until it is ready
// by what it does (a port it takes, a line it writes, a file it creates),
// within one overall limit, and stopped by its process id. Header-only.
//
//   PeerProcess peer;
//   peer.start({"tinyproxy", "-d", "-c", config}, dir / "tinyproxy.log");
//   peer.expect_ready("tinyproxy", [&] { return accepts_tcp(port); }, 10s);
//   ... peer.stop();  // or at the end of its scope

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/await_condition.hpp"
#include "support/stop_process.hpp"

extern char** environ;

namespace zolmar::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts `argv` (its first word looked up in PATH) with standard input
  // from /dev/null, standard output and error appended to `output`
  // (discarded when empty) and `env` ("NAME=value") over the test's own
  // environment. The peer is sent SIGTERM should the test die first.
  void start(const std::vector<std::string>& argv, std::filesystem::path output = {},
             const std::vector<std::string>& env = {}) {
    stop();
    output_ = std::move(output);
    exit_status_ = NOT_ENDED;
    // Everything the child needs is made here: between fork and exec only
    // system calls are safe in a process with threads.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& word : words)
      args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> variables = env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      const auto name = variable.substr(0, variable.find('=') + 1);
      bool replaced = false;
      for (const auto& given : env)
        replaced = replaced || given.rfind(name, 0) == 0;
      if (!replaced)
        variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables)
      envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int sink = output_.empty()
                         ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                         : ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (input < 0 || sink < 0) {
      close_all({input, sink});
      throw std::runtime_error(argv.front() + ": cannot open " + output_.string());
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(127);
      ::dup2(input, STDIN_FILENO);
      ::dup2(sink, STDOUT_FILENO);
      ::dup2(sink, STDERR_FILENO);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    close_all({input, sink});
    if (pid_ < 0)
      throw std::runtime_error(argv.front() + ": fork failed");
  }

  // Waits until `ready` holds, checking again whenever the output or a file
  // in `directories` changes, when the peer ends, and every `recheck`. False
  // when the peer ended first or `limit` passed; it is stopped then.
  bool await_ready(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                   std::vector<std::filesystem::path> directories = {},
                   std::chrono::milliseconds recheck = std::chrono::milliseconds(20)) {
    if (!output_.empty())
      directories.push_back(output_.parent_path());
    bool is_ready = false;
    await_condition([&] { return (is_ready = ready()) || !running(); }, limit,
                    {directories, pid_, recheck});
    if (!is_ready)
      stop();
    return is_ready;
  }

  // The same, throwing with the peer's output when it is not ready.
  void expect_ready(const std::string& name, const std::function<bool()>& ready,
                    std::chrono::milliseconds limit,
                    std::vector<std::filesystem::path> directories = {},
                    std::chrono::milliseconds recheck = std::chrono::milliseconds(20)) {
    const pid_t started = pid_;
    if (await_ready(ready, limit, std::move(directories), recheck))
      return;
    const bool ended = exit_status_ != NOT_ENDED || started <= 0;
    throw std::runtime_error(name + (ended ? " ended at start" : " was not ready in time") +
                             (output_.empty() ? "" : "; its output:\n" + output()));
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& output_path() const { return output_; }
  std::string output() const {
    std::ifstream in(output_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Not ended yet; reaps it once it has.
  bool running() {
    if (pid_ <= 0)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0)
      return true;
    record(status);
    return false;
  }

  // Waits up to `limit` for its end: its exit status, or -1 when a signal
  // ended it or it had to be stopped at the limit.
  int wait(std::chrono::milliseconds limit) {
    await_condition([this] { return !running(); }, limit, {{}, pid_, limit});
    if (pid_ > 0) {
      stop();
      return -1;
    }
    return exit_status_ == NOT_ENDED ? -1 : exit_status_;
  }

  // Waits for its end: its exit status, or -1 when a signal ended it.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      record(status);
    }
    return exit_status_ == NOT_ENDED ? -1 : exit_status_;
  }

  // SIGTERM, then SIGKILL if it lingers past `grace`; reaps it. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    stop_process(pid_, grace);
  }

 private:
  static constexpr int NOT_ENDED = -2;

  void record(int status) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }

  static void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  int exit_status_ = NOT_ENDED;
};

// Runs a command to its end, output appended to `output`: its exit status,
// -1 when a signal ended it.
inline int run_command(const std::vector<std::string>& argv, std::filesystem::path output = {}) {
  PeerProcess command;
  command.start(argv, std::move(output));
  return command.wait();
}

}  // namespace zolmar::testing
