#pragma once

// Runs tests/platform/socketio/peer/sio_test_server.js (a socket.io 4 server) as a
// child process on 127.0.0.1 and talks to it over its standard streams.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zolmar::test {

class SocketIOTestServer {
 public:
  explicit SocketIOTestServer(const std::vector<std::string>& args = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> argv_text = {
        "node", ZOLMAR_SOURCE_DIR "/tests/platform/socketio/peer/sio_test_server.js"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
      close(to_child[1]);
      close(from_child[0]);
      throw std::runtime_error("cannot start node");
    }
    stdin_ = to_child[1];
    stdout_ = from_child[0];
    reader_ = std::thread([this] { read_lines(); });

    const auto line = wait_for("port ", std::chrono::seconds(20));
    if (!line) {
      stop();
      throw std::runtime_error("the socket.io test server did not start");
    }
    port_ = std::stoi(line->substr(5));
  }

  ~SocketIOTestServer() { stop(); }

  int port() const { return port_; }

  // Sends one command line and waits until the server has carried it out.
  void command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the socket.io test server");
    }
    const auto verb = line.substr(0, line.find(' '));
    if (!wait_for("done " + verb, std::chrono::seconds(5))) {
      throw std::runtime_error("the socket.io test server did not run: " + line);
    }
  }

  // The first output line not returned before that starts with `prefix`,
  // waiting up to `timeout` for it.
  std::optional<std::string> wait_for(std::string_view prefix,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto& [line, taken] : lines_) {
        if (!taken && line.starts_with(prefix)) {
          taken = true;
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // How many output lines so far start with `prefix`.
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : lines_)
      n += entry.first.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  void read_lines() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0)
        break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(pending.substr(0, end), false);
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0)
      close(stdin_);
    stdin_ = -1;
    if (reader_.joinable())
      reader_.join();
    if (stdout_ >= 0)
      close(stdout_);
    stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> lines_;
};

}  // namespace zolmar::test
