#pragma once

// Test fixture around nginx as a UDP load balancer (its stream module): one
// listener on 127.0.0.1 with a free port that hands datagrams to `upstreams`
// in turn (round robin), one answer per datagram back to the sender.
// Started with its own prefix and configuration, stopped by its process id.
// Header-only.
//
//   zolmar::testing::NginxUdpBalancer balancer({port_a, port_b});
//   ... send to 127.0.0.1:balancer.port() ...

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::testing {

class NginxUdpBalancer {
 public:
  explicit NginxUdpBalancer(const std::vector<std::uint16_t>& upstreams) {
    port_ = free_udp_port();
    {
      std::ofstream config(dir_ / "nginx.conf");
      config << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
             << "worker_processes 1;\nevents { worker_connections 256; }\n"
             << "stream {\n  upstream radius {\n";
      for (auto port : upstreams)
        config << "    server 127.0.0.1:" << port << ";\n";
      config << "  }\n  server {\n    listen 127.0.0.1:" << port_ << " udp;\n"
             << "    proxy_pass radius;\n    proxy_responses 1;\n    proxy_timeout 20s;\n"
             << "  }\n}\n";
    }
    const std::string globals = "daemon off; master_process on; pid " + (dir_ / "nginx.pid") + ";";
    process_.start({"nginx", "-e", "stderr", "-p", dir_.path().string(), "-c", dir_ / "nginx.conf",
                    "-g", globals},
                   dir_ / "nginx.log");
    // Ready once the port is taken.
    process_.expect_ready(
        "nginx", [this] { return udp_port_taken(port_); }, std::chrono::seconds(10));
  }
  NginxUdpBalancer(const NginxUdpBalancer&) = delete;
  NginxUdpBalancer& operator=(const NginxUdpBalancer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }

 private:
  TemporaryDirectory dir_{"nginx"};
  std::uint16_t port_ = 0;
  PeerProcess process_;
};

}  // namespace zolmar::testing
