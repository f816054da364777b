#pragma once

// Test fixture around rsyslogd as a syslog receiver: started with a
// configuration of its own (no system configuration, no privileges dropped,
// its own pid file and work directory) on a free loopback UDP and TCP port
// and a unix datagram socket, writing every message it receives to a file
// with one line per message, stopped by its process id. stop() and start()
// again keep the ports and the socket path, for a receiver that goes away
// and comes back. Header-only.
//
//   zolmar::testing::Rsyslog rsyslog;
//   ... send to rsyslog.udp_port(), rsyslog.tcp_port(), rsyslog.socket_path() ...
//   rsyslog.await_lines(3);  // each: input|version|facility|severity|host|app|procid|msgid|msg

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/await_condition.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::testing {

// One message as rsyslog parsed it.
struct ReceivedSyslog {
  std::string input;  // "imudp", "imtcp" or "imuxsock"
  std::string version;
  int facility = -1;
  int severity = -1;
  std::string hostname;
  std::string app_name;
  std::string procid;
  std::string msgid;
  std::string msg;
};

class Rsyslog {
 public:
  Rsyslog() : udp_port_(free_udp_port()), tcp_port_(static_cast<std::uint16_t>(unused_tcp_port())) {
    std::ofstream config(dir_ / "rsyslog.conf");
    config
        << "global(workDirectory=\"" << dir_.path().string() << "\")\n"
        << "module(load=\"imudp\")\n"
        << "module(load=\"imtcp\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_port_ << "\")\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp_port_ << "\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << socket_path()
        << "\" UseSpecialParser=\"off\" ParseHostname=\"on\")\n"
        // '|' cannot stand in a header field; MSG comes last, whole.
        << "template(name=\"fields\" type=\"string\" string=\"%inputname%|%protocol-version%|"
           "%syslogfacility%|%syslogseverity%|%hostname%|%app-name%|%procid%|%msgid%|%msg%\\n\")\n"
        << "action(type=\"omfile\" file=\"" << output_path().string()
        << "\" template=\"fields\" flushOnTXEnd=\"on\" asyncWriting=\"off\")\n";
    config.close();
    if (run_command({"rsyslogd", "-N1", "-f", dir_ / "rsyslog.conf"}, dir_ / "check.log") != 0)
      throw std::runtime_error("rsyslogd refused its configuration");
    start();
  }
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  void start() {
    process_.start({"rsyslogd", "-n", "-f", dir_ / "rsyslog.conf", "-i", dir_ / "rsyslogd.pid"},
                   dir_ / "rsyslogd.log");
    process_.expect_ready(
        "rsyslogd",
        [this] { return accepts_tcp(tcp_port_) && std::filesystem::exists(socket_path()); },
        std::chrono::seconds(10), {}, std::chrono::milliseconds(50));
  }
  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { process_.stop(); }

  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::string socket_path() const { return dir_ / "log.sock"; }
  std::filesystem::path output_path() const { return dir_.path() / "received.log"; }

  // Every message written so far, in order.
  std::vector<ReceivedSyslog> received() const {
    std::vector<ReceivedSyslog> messages;
    std::ifstream in(output_path());
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (int i = 0; i < 8; ++i) {
        const auto bar = line.find('|', start);
        if (bar == std::string::npos)
          break;
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
      }
      if (fields.size() != 8)
        throw std::runtime_error("rsyslog wrote an unexpected line: " + line);
      messages.push_back({fields[0], fields[1], std::stoi(fields[2]), std::stoi(fields[3]),
                          fields[4], fields[5], fields[6], fields[7], line.substr(start)});
    }
    return messages;
  }

 private:
  TemporaryDirectory dir_{"rsyslog"};
  std::uint16_t udp_port_;
  std::uint16_t tcp_port_;
  PeerProcess process_;
};

}  // namespace zolmar::testing
