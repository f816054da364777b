#pragma once

// Test fixture around radsecproxy as a RADIUS-over-TLS client: it takes
// RADIUS over UDP from tests on 127.0.0.1 and a free port (secret
// "testing123") and forwards every request over TLS, with a client
// certificate, to 127.0.0.1:`tls_port` (secret "radsec"). Started in the
// foreground, stopped by its process id. Header-only.
//
// radsecproxy connects at start-up and, after a failure, retries with a
// growing pause: start the TLS server first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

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
    process_.start({"radsecproxy", "-f", "-d", "5", "-c", dir_ / "radsecproxy.conf"},
                   dir_ / "radsecproxy.log");
    const std::string ready = "listening for udp on 127.0.0.1:" + std::to_string(udp_port_);
    process_.expect_ready(
        "radsecproxy", [&] { return log().find(ready) != std::string::npos; },
        std::chrono::seconds(10), {}, std::chrono::milliseconds(500));
  }
  Radsecproxy(const Radsecproxy&) = delete;
  Radsecproxy& operator=(const Radsecproxy&) = delete;

  std::uint16_t udp_port() const { return udp_port_; }
  pid_t pid() const { return process_.pid(); }
  std::string log() const { return process_.output(); }

  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { process_.stop(); }

 private:
  TemporaryDirectory dir_{"radsecproxy"};
  std::uint16_t udp_port_ = 0;
  PeerProcess process_;
};

}  // namespace zolmar::testing
