#pragma once

// Test fixture around nginx as a UDP load balancer (its stream module): one
// listener on 127.0.0.1 with a free port that hands datagrams to `upstreams`
// in turn (round robin), one answer per datagram back to the sender.
// Started with its own prefix and configuration, stopped by its process id.
// Header-only.
//
//   zolmar::testing::NginxUdpBalancer balancer({port_a, port_b});
//   ... send to 127.0.0.1:balancer.port() ...

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/install_tree.hpp"
#include "support/stop_child.hpp"

namespace zolmar::testing {

class NginxUdpBalancer {
 public:
  explicit NginxUdpBalancer(const std::vector<std::uint16_t>& upstreams) {
    char dir_template[] = "/tmp/zolmar-nginx-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("NginxUdpBalancer: mkdtemp failed");
    dir_ = dir_template;
    port_ = free_udp_port();
    {
      std::ofstream config(dir_ + "/nginx.conf");
      config << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
             << "worker_processes 1;\nevents { worker_connections 256; }\n"
             << "stream {\n  upstream radius {\n";
      for (auto port : upstreams)
        config << "    server 127.0.0.1:" << port << ";\n";
      config << "  }\n  server {\n    listen 127.0.0.1:" << port_ << " udp;\n"
             << "    proxy_pass radius;\n    proxy_responses 1;\n    proxy_timeout 20s;\n"
             << "  }\n}\n";
    }
    start();
  }
  ~NginxUdpBalancer() {
    stop_child(pid_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  NginxUdpBalancer(const NginxUdpBalancer&) = delete;
  NginxUdpBalancer& operator=(const NginxUdpBalancer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void start() {
    const std::string globals = "daemon off; master_process on; pid " + dir_ + "/nginx.pid;";
    const std::string config = dir_ + "/nginx.conf";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("NginxUdpBalancer: fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(127);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::execlp("nginx", "nginx", "-e", "stderr", "-p", dir_.c_str(), "-c", config.c_str(), "-g",
               globals.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once the port is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("NginxUdpBalancer: nginx exited at start");
      }
      if (port_taken())
        return;
      if (std::chrono::steady_clock::now() > deadline) {
        stop_child(pid_);
        throw std::runtime_error("NginxUdpBalancer: nginx did not listen");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool port_taken() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == EADDRINUSE;
    ::close(fd);
    return taken;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zolmar::testing
