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

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/temporary_directory.hpp"

namespace zolmar::testing {

// One command through redis-cli against 127.0.0.1:`port` (TLS when `tls_ca`
// is given); its output without the last line end.
inline std::string redis_cli(int port, const std::string& password,
                             const std::vector<std::string>& command,
                             const std::string& tls_ca = {}) {
  const auto quoted = [](const std::string& word) {
    std::string out = "'";
    for (char c : word)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string line = "redis-cli --no-auth-warning -h 127.0.0.1 -p " + std::to_string(port);
  if (!tls_ca.empty())
    line += " --tls --cacert " + quoted(tls_ca);
  if (!password.empty())
    line += " -a " + quoted(password);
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

struct RedisServerOptions {
  std::string password;
  // With both: TLS only, on the port (the plain port is off).
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  // More of redis-server's options, e.g. {"--replicaof", "127.0.0.1", "6379"}.
  std::vector<std::string> extra_args;
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {})
      : options_(std::move(options)), port_(unused_tcp_port()) {
    start();
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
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
    std::vector<std::string> args = {"redis-server",
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.path().string(),
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     "",
                                     "--loglevel",
                                     "warning"};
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
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    process_.start(args, dir_ / "redis.log");
    process_.expect_ready(
        "redis-server", [this] { return accepts(); }, std::chrono::seconds(10));
  }

  // SIGTERM, then SIGKILL if it lingers; reaps the process. Idempotent.
  void stop() { process_.stop(); }
  // Dies at once, as in a crash (SIGKILL): no shutdown, no last word to its
  // replicas.
  void kill() {
    if (process_.pid() > 0)
      ::kill(process_.pid(), SIGKILL);
    process_.stop();
  }

  // One command through redis-cli; its output without the last line end.
  std::string cli(const std::vector<std::string>& command) const {
    return redis_cli(port_, options_.password, command, tls() ? options_.tls_ca : std::string());
  }

 private:
  bool accepts() const {
    if (tls())
      return cli({"PING"}) == "PONG";
    return accepts_tcp(static_cast<std::uint16_t>(port_));
  }

  RedisServerOptions options_;
  TemporaryDirectory dir_{"redis"};
  int port_ = 0;
  PeerProcess process_;
};

}  // namespace zolmar::testing
