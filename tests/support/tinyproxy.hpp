#pragma once

// Test fixture around tinyproxy, an HTTP proxy that opens CONNECT tunnels:
// started on 127.0.0.1 with a free port, accepting clients from 127.0.0.1
// only, stopped by its process id. Header-only.
//
//   zolmar::testing::TinyProxy proxy({sim.port()});  // tunnels to these ports only
//   ... proxy.host(), proxy.port() ...

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::testing {

class TinyProxy {
 public:
  // CONNECT is allowed to `connect_ports` only; empty allows none (a port
  // nobody uses stands in, since tinyproxy allows every port when none is
  // named).
  explicit TinyProxy(std::vector<int> connect_ports) {
    port_ = unused_tcp_port();
    if (connect_ports.empty())
      connect_ports.push_back(unused_tcp_port());
    {
      std::ofstream config(dir_ / "tinyproxy.conf");
      config << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
             << "MaxClients 64\nTimeout 30\nLogLevel Warning\n";
      for (int port : connect_ports)
        config << "ConnectPort " << port << "\n";
    }
    process_.start({"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"}, dir_ / "tinyproxy.log");
    process_.expect_ready(
        "tinyproxy", [this] { return accepts_tcp(static_cast<std::uint16_t>(port_)); },
        std::chrono::seconds(10));
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }

  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { process_.stop(); }

 private:
  TemporaryDirectory dir_{"tinyproxy"};
  int port_ = 0;
  PeerProcess process_;
};

}  // namespace zolmar::testing
