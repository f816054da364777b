#pragma once

// Test fixture around tinyproxy, an HTTP proxy that opens CONNECT tunnels:
// started on 127.0.0.1 with a free port, accepting clients from 127.0.0.1
// only, stopped by its process id. Header-only.
//
//   zolmar::testing::TinyProxy proxy({sim.port()});  // tunnels to these ports only
//   ... proxy.host(), proxy.port() ...

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/stop_child.hpp"

namespace zolmar::testing {

class TinyProxy {
 public:
  // CONNECT is allowed to `connect_ports` only; empty allows none (a port
  // nobody uses stands in, since tinyproxy allows every port when none is
  // named).
  explicit TinyProxy(std::vector<int> connect_ports) {
    char dir_template[] = "/tmp/zolmar-tinyproxy-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("TinyProxy: mkdtemp failed");
    dir_ = dir_template;
    port_ = unused_tcp_port();
    if (connect_ports.empty())
      connect_ports.push_back(unused_tcp_port());
    {
      std::ofstream config(dir_ + "/tinyproxy.conf");
      config << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
             << "MaxClients 64\nTimeout 30\nLogLevel Warning\n";
      for (int port : connect_ports)
        config << "ConnectPort " << port << "\n";
    }
    start();
  }
  ~TinyProxy() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { stop_child(pid_); }

 private:
  void start() {
    const std::string config = dir_ + "/tinyproxy.conf";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("TinyProxy: fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(127);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("TinyProxy: tinyproxy exited at start");
      }
      if (accepts())
        return;
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("TinyProxy: tinyproxy did not listen");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool accepts() const {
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

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zolmar::testing
