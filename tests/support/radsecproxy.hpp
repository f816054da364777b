#pragma once

// Test fixture around radsecproxy as a RADIUS-over-TLS client: it takes
// RADIUS over UDP from tests on 127.0.0.1 and a free port (secret
// "testing123") and forwards every request over TLS, with a client
// certificate, to 127.0.0.1:`tls_port` (secret "radsec"). Started in the
// foreground, stopped by its process id. Header-only.
//
// radsecproxy connects at start-up and, after a failure, retries with a
// growing pause: start the TLS server first.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "process/install_tree.hpp"
#include "support/stop_child.hpp"

namespace zolmar::testing {

struct RadsecproxyOptions {
  std::uint16_t tls_port = 0;
  std::string ca_file;    // trusted for the server's certificate
  std::string cert_file;  // the client certificate
  std::string key_file;
};

class Radsecproxy {
 public:
  explicit Radsecproxy(const RadsecproxyOptions& options) {
    char dir_template[] = "/tmp/zolmar-radsecproxy-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("Radsecproxy: mkdtemp failed");
    dir_ = dir_template;
    udp_port_ = free_udp_port();
    std::ofstream(dir_ / "radsecproxy.conf")
        << "ListenUDP 127.0.0.1:" << udp_port_ << "\n"
        << "tls upstream {\n  CACertificateFile " << options.ca_file << "\n  CertificateFile "
        << options.cert_file << "\n  CertificateKeyFile " << options.key_file
        << "\n  TlsVersion TLS1_2:\n}\n"
        << "client tests {\n  host 127.0.0.1\n  type udp\n  secret testing123\n}\n"
        << "server proxy {\n  host 127.0.0.1\n  port " << options.tls_port
        << "\n  type tls\n  tls upstream\n  secret radsec\n  StatusServer off\n}\n"
        << "realm * {\n  server proxy\n}\n";
    start();
  }
  ~Radsecproxy() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Radsecproxy(const Radsecproxy&) = delete;
  Radsecproxy& operator=(const Radsecproxy&) = delete;

  std::uint16_t udp_port() const { return udp_port_; }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(dir_ / "radsecproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { stop_child(pid_); }

 private:
  void start() {
    const std::string config = (dir_ / "radsecproxy.conf").string();
    const std::string output = (dir_ / "radsecproxy.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("Radsecproxy: fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(127);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execlp("radsecproxy", "radsecproxy", "-f", "-d", "5", "-c", config.c_str(), nullptr);
      ::_exit(127);
    }
    const std::string ready = "listening for udp on 127.0.0.1:" + std::to_string(udp_port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log().find(ready) == std::string::npos) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("Radsecproxy: radsecproxy exited at start:\n" + log());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("Radsecproxy: radsecproxy did not listen:\n" + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path dir_;
  std::uint16_t udp_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zolmar::testing
