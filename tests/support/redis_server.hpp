#pragma once

// Test fixture around redis-server: started on 127.0.0.1 with a free port,
// no persistence, in a temporary directory; stopped by its process id and
// started again on the same port when a test wants the store back.
// Header-only.
//
//   zolmar::testing::RedisServerOptions options;
//   options.password = "store-pass";
//   zolmar::testing::RedisServer redis(options);
//   ... redis.url() ... redis.stop(); ... redis.start();
//   redis.cli({"TTL", "some-key"});

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/stop_child.hpp"

namespace zolmar::testing {

struct RedisServerOptions {
  std::string password;
  // With both: TLS only, on the port (the plain port is off).
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {}) : options_(std::move(options)) {
    char dir_template[] = "/tmp/zolmar-redis-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("RedisServer: mkdtemp failed");
    dir_ = dir_template;
    port_ = unused_tcp_port();
    start();
  }
  ~RedisServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool tls() const { return !options_.tls_cert.empty(); }
  // The URL a client uses, password included.
  std::string url(int db = 0) const {
    std::string url = tls() ? "rediss://" : "redis://";
    if (!options_.password.empty())
      url += ":" + options_.password + "@";
    url += "127.0.0.1:" + std::to_string(port_);
    if (db != 0)
      url += "/" + std::to_string(db);
    return url;
  }

  // Starts it (again, on the same port); returns once it accepts connections.
  void start() {
    std::vector<std::string> args = {
        "redis-server", "--bind",    "127.0.0.1", "--save",     "",
        "--appendonly", "no",        "--dir",     dir_,         "--daemonize",
        "no",           "--logfile", "",          "--loglevel", "warning"};
    if (tls()) {
      args.insert(args.end(),
                  {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                   options_.tls_cert, "--tls-key-file", options_.tls_key, "--tls-ca-cert-file",
                   options_.tls_ca, "--tls-auth-clients", "no"});
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    if (!options_.password.empty())
      args.insert(args.end(), {"--requirepass", options_.password});
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("RedisServer: fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(127);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("RedisServer: redis-server exited at start");
      }
      if (accepts())
        return;
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("RedisServer: redis-server did not listen");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { stop_child(pid_); }

  // One command through redis-cli; its output without the last line end.
  std::string cli(const std::vector<std::string>& command) const {
    std::string line = "redis-cli --no-auth-warning -h 127.0.0.1 -p " + std::to_string(port_);
    if (tls())
      line += " --tls --cacert " + quoted(options_.tls_ca);
    if (!options_.password.empty())
      line += " -a " + quoted(options_.password);
    for (const auto& word : command)
      line += " " + quoted(word);
    line += " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      std::array<char, 4096> buffer{};
      while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
      ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

 private:
  static std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  bool accepts() const {
    if (tls())
      return cli({"PING"}) == "PONG";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
      ::close(fd);
    return connected;
  }

  RedisServerOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zolmar::testing
