#pragma once

// Test fixture around FreeRADIUS: writes a configuration into a temporary
// directory (one client, 127.0.0.1, that must sign its Access-Requests with a
// Message-Authenticator; a users file; a dictionary with the proxy's e-mail
// attribute), starts `freeradius -X` in the foreground on 127.0.0.1 and a
// free UDP port, waits until it answers a Status-Server from radclient, and
// stops it by its process id. Everything lives in the temporary directory,
// removed at the end. Header-only.
//
//   zolmar::testing::FreeRadiusServer upstream;
//   send Access-Requests to 127.0.0.1:upstream.port() with upstream.secret().
//
// Default users (FreeRadiusOptions::users):
//   alice            alice-pass  Accept: Reply-Message "Hello alice", Class
//                                "alice", Zolmar-Email "alice@example.com"
//   bob              bob-pass    Accept without attributes
//   carol            carol-pass  Access-Challenge with State "state01"
//   nas              nas-pass    Accept only with NAS-IP-Address 192.0.2.7
//   eve@example.com  eve-pass    Accept: Zolmar-Email "other@example.com"
//   anyone else, or a wrong password: Access-Reject
// PAP and CHAP are both served.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "support/stop_child.hpp"

namespace zolmar::testing {

struct FreeRadiusOptions {
  std::string secret = "testing123";
  // Put a Message-Authenticator into every reply (this FreeRADIUS version
  // signs replies only when asked).
  bool sign_replies = true;
  std::string users =
      "alice  Cleartext-Password := \"alice-pass\"\n"
      "       Reply-Message := \"Hello alice\", Class := 0x616c696365,\n"
      "       Zolmar-Email := \"alice@example.com\"\n"
      "bob    Cleartext-Password := \"bob-pass\"\n"
      "carol  Cleartext-Password := \"carol-pass\", Response-Packet-Type := Access-Challenge\n"
      "       Reply-Message := \"Enter OTP\", State := 0x73746174653031\n"
      "nas    Cleartext-Password := \"nas-pass\", NAS-IP-Address == 192.0.2.7\n"
      "eve@example.com  Cleartext-Password := \"eve-pass\"\n"
      "       Zolmar-Email := \"other@example.com\"\n"
      "DEFAULT Auth-Type := Reject\n"
      "       Reply-Message := \"denied\"\n";
};

class FreeRadiusServer {
 public:
  explicit FreeRadiusServer(FreeRadiusOptions options = {}) : options_(std::move(options)) {
    char dir_template[] = "/tmp/zolmar-freeradius-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    try {
      start();
    } catch (...) {
      stop();
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      throw;
    }
  }

  ~FreeRadiusServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  FreeRadiusServer(const FreeRadiusServer&) = delete;
  FreeRadiusServer& operator=(const FreeRadiusServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return options_.secret; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // FreeRADIUS's debug output (every request it handled, attribute by attribute).
  std::string log_path() const { return dir_ + "/freeradius.log"; }
  std::string log() const {
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A free UDP port on 127.0.0.1 (nothing is bound to it when this returns).
  static std::uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd >= 0)
        close(fd);
      throw std::runtime_error("no free UDP port");
    }
    close(fd);
    return ntohs(address.sin_port);
  }

 private:
  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out)
      throw std::runtime_error("cannot write " + path);
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::string& output) const {
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    int rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      throw std::runtime_error("cannot start " + argv.front());
    return child;
  }

  void write_config() {
    // The configuration names its own directory, so it is written per port.
    std::ostringstream conf;
    conf << "raddbdir = " << dir_ << "\n"
         << "confdir = ${raddbdir}\n"
            "logdir = ${raddbdir}\n"
            "run_dir = ${raddbdir}\n"
            "libdir = /usr/lib/freeradius\n"
            "pidfile = ${run_dir}/radiusd.pid\n"
            "name = freeradius\n"
            "proxy_requests = no\n"
            // Answered requests are kept five seconds for duplicate
            // detection and count against this; the default, 256 per
            // client, drops the rest of a burst.
            "max_requests = 65536\n"
            "log {\n  destination = stderr\n}\n"
            "security {\n  reject_delay = 0\n  status_server = yes\n}\n"
            "modules {\n"
            "  pap {\n  }\n"
            "  chap {\n  }\n"
            "  files {\n    filename = ${confdir}/users\n  }\n"
            "  always ok {\n    rcode = ok\n  }\n"
            "}\n"
            "client test {\n"
            "  ipaddr = 127.0.0.1\n"
         << "  secret = " << options_.secret << "\n"
         << "  require_message_authenticator = yes\n"
            "}\n"
            "server default {\n"
            "  listen {\n    type = auth\n    ipaddr = 127.0.0.1\n"
         << "    port = " << port_ << "\n"
         << "  }\n"
            "  authorize {\n";
    if (options_.sign_replies) {
      conf << "    update reply {\n      Message-Authenticator := 0x00\n    }\n"
              // Status-Server is answered from this section alone.
              "    Autz-Type Status-Server {\n"
              "      update reply {\n        Message-Authenticator := 0x00\n      }\n"
              // An update alone returns noop, which answers Access-Reject.
              "      ok\n"
              "    }\n";
    }
    conf << "    files\n"
            "    chap\n"
            "    pap\n"
            "  }\n"
            "  authenticate {\n"
            "    Auth-Type PAP {\n      pap\n    }\n"
            "    Auth-Type CHAP {\n      chap\n    }\n"
            "  }\n"
            "}\n";
    write_file(dir_ + "/radiusd.conf", conf.str());
    write_file(dir_ + "/users", options_.users);
    write_file(dir_ + "/dictionary",
               "VENDOR\tZolmar\t58231\n"
               "BEGIN-VENDOR\tZolmar\n"
               "ATTRIBUTE\tZolmar-Email\t1\tstring\n"
               "END-VENDOR\tZolmar\n");
  }

  // A Status-Server answered by the server.
  bool answers_status() const {
    const std::string probe = dir_ + "/probe.txt";
    write_file(probe, "Message-Authenticator = 0x00\n");
    pid_t child = spawn({"radclient", "-q", "-r", "1", "-t", "0.2", "-f", probe,
                         "127.0.0.1:" + std::to_string(port_), "status", options_.secret},
                        dir_ + "/probe.log");
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_udp_port();
      write_config();
      pid_ = spawn({"freeradius", "-X", "-d", dir_}, log_path());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // exited: most likely the port was taken meanwhile; try another
        }
        if (answers_status())
          return;
      }
      stop();
    }
    throw std::runtime_error("freeradius did not start; see " + log_path());
  }

  void stop() { stop_child(pid_, std::chrono::seconds(5)); }

  FreeRadiusOptions options_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zolmar::testing
