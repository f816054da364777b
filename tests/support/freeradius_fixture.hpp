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

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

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
    start();
  }
  ~FreeRadiusServer() { process_.stop(std::chrono::seconds(5)); }

  FreeRadiusServer(const FreeRadiusServer&) = delete;
  FreeRadiusServer& operator=(const FreeRadiusServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return options_.secret; }
  pid_t pid() const { return process_.pid(); }
  const std::string& dir() const { return dir_path_; }
  // FreeRADIUS's debug output (every request it handled, attribute by attribute).
  std::string log_path() const { return dir_ / "freeradius.log"; }
  std::string log() const { return process_.output(); }

 private:
  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out)
      throw std::runtime_error("cannot write " + path);
  }

  void write_config() {
    // The configuration names its own directory, so it is written per port.
    std::ostringstream conf;
    conf << "raddbdir = " << dir_path_ << "\n"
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
    write_file(dir_ / "radiusd.conf", conf.str());
    write_file(dir_ / "users", options_.users);
    write_file(dir_ / "dictionary",
               "VENDOR\tZolmar\t58231\n"
               "BEGIN-VENDOR\tZolmar\n"
               "ATTRIBUTE\tZolmar-Email\t1\tstring\n"
               "END-VENDOR\tZolmar\n");
  }

  // A Status-Server answered by the server.
  bool answers_status() const {
    const std::string probe = dir_ / "probe.txt";
    write_file(probe, "Message-Authenticator = 0x00\n");
    return run_command({"radclient", "-q", "-r", "1", "-t", "0.2", "-f", probe,
                        "127.0.0.1:" + std::to_string(port_), "status", options_.secret},
                       dir_ / "probe.log") == 0;
  }

  void start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_udp_port();
      write_config();
      process_.start({"freeradius", "-X", "-d", dir_path_}, log_path());
      // Ending at start most likely means the port was taken meanwhile: try another.
      if (process_.await_ready([this] { return answers_status(); }, std::chrono::seconds(20)))
        return;
    }
    throw std::runtime_error("freeradius did not start; see " + log_path());
  }

  FreeRadiusOptions options_;
  TemporaryDirectory dir_{"freeradius"};
  std::string dir_path_ = dir_.path().string();
  std::uint16_t port_ = 0;
  PeerProcess process_;
};

}  // namespace zolmar::testing
