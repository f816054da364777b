#pragma once

// Test fixture around tools/zolmar_sim/server.js: starts the simulated
// second-factor service on 127.0.0.1 with a free port, scripts it through its
// control path and stops it by its process id. Header-only; link zolmar_http.
//
//   zolmar::testing::ZolmarSimOptions options;
//   options.https = true;
//   zolmar::testing::ZolmarSim sim(options);
//   sim.add_rule({{"endpoint", "init"}, {"methods", {"email"}}});
//   ... point the client at sim.base_url() with sim.test_ca_bundle() ...
//   auto calls = sim.requests();

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include "platform/http/async_http_client.hpp"
#include "support/peer_process.hpp"
#include "support/run_on_loop.hpp"
#include "support/temporary_directory.hpp"

#ifndef ZOLMAR_SOURCE_DIR
#error "ZOLMAR_SOURCE_DIR must name the source tree"
#endif

namespace zolmar::testing {

struct ZolmarSimOptions {
  std::string secret = "sim-secret";
  // When set, the service refuses bodies whose systemToken differs.
  std::string token;
  bool https = false;
  // With https: the service's certificate and key instead of the test
  // certificate in tools/zolmar_sim/certs. client_options() then trusts
  // tls_cert itself; the scripting calls work only if it names 127.0.0.1.
  std::string tls_cert;
  std::string tls_key;
  std::optional<int> auto_confirm_ms;
};

class ZolmarSim {
 public:
  explicit ZolmarSim(ZolmarSimOptions options = {}) : options_(std::move(options)) { start(); }
  ZolmarSim(const ZolmarSim&) = delete;
  ZolmarSim& operator=(const ZolmarSim&) = delete;

  static std::string sim_dir() { return std::string(ZOLMAR_SOURCE_DIR) + "/tools/zolmar_sim"; }
  // The CA that signed the service's test certificate (for 127.0.0.1).
  static std::string test_ca_file() { return sim_dir() + "/certs/test-ca.pem"; }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const ZolmarSimOptions& options() const { return options_; }
  std::string base_url() const {
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // The CA file a client must trust to reach this service; "" for plain HTTP.
  std::string test_ca_bundle() const {
    if (!options_.https)
      return {};
    return options_.tls_cert.empty() ? test_ca_file() : options_.tls_cert;
  }

  // Scripting; see the header comment of server.js for the rule members.
  void reset() { control("reset", nlohmann::json::object()); }
  void add_rule(const nlohmann::json& rule) { control("rule", rule); }
  // Answers every push (only `user`'s, when named) with `event`, such as
  // "transactionConfirmed" or "transactionDenied", `delay` after it was asked for.
  void answer_pushes(const std::string& event, std::chrono::milliseconds delay,
                     const std::string& user = {}) {
    nlohmann::json rule = {{"endpoint", "methodSSH"},
                           {"then", {{"event", event}, {"delay_ms", delay.count()}}}};
    if (!user.empty())
      rule["user"] = user;
    add_rule(rule);
  }
  void set_auto_confirm(std::optional<int> delay_ms) {
    control("config", {{"auto_confirm_ms", delay_ms ? nlohmann::json(*delay_ms) : nullptr}});
  }
  void emit(const std::string& event, const std::string& tid, int delay_ms = 0) {
    control("emit", {{"event", event}, {"tid", tid}, {"delay_ms", delay_ms}});
  }
  // Every API call received since the last reset, oldest first.
  nlohmann::json requests() const { return control("requests", nlohmann::json::object()); }
  // The Socket.IO "subscribe" / "unsubscribe" events received since the last reset.
  nlohmann::json events() const { return control("events", nlohmann::json::object()); }

  // Cuts every Socket.IO connection from the service's side.
  void disconnect_sockets() { control("disconnect", nlohmann::json::object()); }

  // With a message, the Engine.IO handshake is answered HTTP 403, or the
  // namespace CONNECT is refused, with that message; without, accepted again.
  void refuse_handshake(std::optional<std::string> message) {
    control("config", {{"refuse_handshake", message ? nlohmann::json(*message) : nullptr}});
  }
  void refuse_namespace(std::optional<std::string> message) {
    control("config", {{"refuse_namespace", message ? nlohmann::json(*message) : nullptr}});
  }

  // Sends SIGTERM and reaps the process; SIGKILL if it lingers. Idempotent.
  void stop() { process_.stop(); }

 private:
  void start() {
    std::vector<std::string> args = {
        "node",     sim_dir() + "/server.js", "--host", "127.0.0.1", "--port", "0",
        "--secret", options_.secret};
    if (!options_.token.empty())
      args.insert(args.end(), {"--token", options_.token});
    if (options_.https) {
      const bool own = !options_.tls_cert.empty();
      args.insert(args.end(),
                  {"--tls-cert", own ? options_.tls_cert : sim_dir() + "/certs/test-server.pem",
                   "--tls-key", own ? options_.tls_key : sim_dir() + "/certs/test-server.key"});
    }
    if (options_.auto_confirm_ms) {
      args.insert(args.end(), {"--auto-confirm-ms", std::to_string(*options_.auto_confirm_ms)});
    }
    process_.start(args, dir_ / "zolmar_sim.log");
    // It picks its port and says so on a line of its own: "port <n>".
    process_.expect_ready(
        "zolmar_sim", [this] { return (port_ = reported_port(process_.output())) > 0; },
        std::chrono::seconds(15), {}, std::chrono::milliseconds(500));
  }

  // The port of the first whole line "port <n>" in `output`; 0 before there is one.
  static int reported_port(const std::string& output) {
    const std::string label = "port ";
    for (std::size_t line = 0; line < output.size();) {
      const auto end = output.find('\n', line);
      if (end == std::string::npos)
        break;
      if (output.compare(line, label.size(), label) == 0)
        return std::atoi(output.c_str() + line + label.size());
      line = end + 1;
    }
    return 0;
  }

  nlohmann::json control(const std::string& command, const nlohmann::json& body) const {
    // A loop of its own: tests script the service from any thread.
    boost::asio::io_context io;
    platform::http::AsyncHttpClientOptions trust;
    trust.test_ca_bundle = test_ca_bundle();
    platform::http::AsyncHttpClient client(io.get_executor(), trust);
    const std::string text = body.dump();
    auto response = run_on_loop(
        io, client.post(base_url() + "/control/" + command, {{"Content-Type", "application/json"}},
                        text, std::chrono::seconds(5)));
    if (response.status != 200) {
      throw std::runtime_error("zolmar_sim: control " + command + " answered " +
                               std::to_string(response.status) + ": " + response.body);
    }
    return nlohmann::json::parse(response.body);
  }

  ZolmarSimOptions options_;
  TemporaryDirectory dir_{"zolmar-sim"};
  int port_ = 0;
  PeerProcess process_;
};

}  // namespace zolmar::testing
