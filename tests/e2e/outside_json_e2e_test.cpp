#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/maind_runner.hpp"
#include "e2e/radclient_exchange.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;

// A signed nocred login of `user`, as a VPN gateway sends it.
RadclientAnswer nocred_login(std::uint16_t port, const std::string& user) {
  return send_access_request(port, "User-Name = \"" + user +
                                       "\"\nUser-Password = \"push\"\n"
                                       "Message-Authenticator = 0x00\n");
}

// The service's JSON reaches the daemon on two paths, the answers to its
// calls and the events of its Socket.IO connection. On both, a text nested
// beyond 64 levels is refused as the service's protocol error: it never
// confirms a login, never takes the fail mode (bypass here), and the daemon
// serves on, whatever the depth.
TEST(OutsideJsonEndToEnd, NestingBeyondTheLimitIsRefusedOnBothPathsAndTheDaemonServesOn) {
  ZolmarSim sim;
  MaindInstall install;
  const auto port = free_udp_port();
  auto config = proxy_config(sim.base_url(), {"nocred"}, {port});
  config["PROXY"]["SERVERS"][0]["FAIL_MODE"] = "bypass";
  install.tree().write_config("config.json", config);
  ASSERT_EQ(install.run({"start"}).status, 0);
  const pid_t pid = install.wait_for_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(install.log_contains("Started listening.")) << install.tree().log_text();

  // The events path: a confirmation nested `depth` levels deep, then a
  // denial. A confirmation within the limit lets the user in; one beyond it
  // is dropped, so the denial decides.
  // Within the limit a login goes through; beyond it, whatever the depth, not.
  const struct {
    int depth;
    const char* expected;
  } depths[] = {{64, "Access-Accept"}, {65, "Access-Reject"}, {200'000, "Access-Reject"}};
  for (const auto& row : depths) {
    SCOPED_TRACE("event nested " + std::to_string(row.depth));
    const std::string user = "event" + std::to_string(row.depth);
    sim.add_rule({{"endpoint", "methodSSH"},
                  {"user", user},
                  {"then",
                   {{{"event", "transactionConfirmed"}, {"nest_depth", row.depth}},
                    {{"event", "transactionDenied"}, {"delay_ms", 400}}}}});
    const auto answer = nocred_login(port, user);
    EXPECT_EQ(answer.code, row.expected) << answer.transcript << install.tree().log_text();
    ASSERT_TRUE(process_alive(pid)) << install.tree().log_text();
  }

  // The answer path: init answered with a member nested to `depth` in all.
  sim.set_auto_confirm(100);
  for (const auto& row : depths) {
    SCOPED_TRACE("answer nested " + std::to_string(row.depth));
    const std::string user = "answer" + std::to_string(row.depth);
    const std::size_t arrays = static_cast<std::size_t>(row.depth) - 2;
    sim.add_rule({{"endpoint", "init"},
                  {"user", user},
                  {"tid", "t-" + user},
                  {"raw", R"({"status": "OK", "result": {"tid": "t-)" + user +
                              R"(", "methods": ["push"], "x": )" + std::string(arrays, '[') +
                              std::string(arrays, ']') + "}}"}});
    const auto answer = nocred_login(port, user);
    EXPECT_EQ(answer.code, row.expected) << answer.transcript << install.tree().log_text();
    ASSERT_TRUE(process_alive(pid)) << install.tree().log_text();
  }
  EXPECT_THAT(install.tree().log_text(), HasSubstr("JSON nested deeper than 64 levels"));

  // Still serving as before.
  const auto after = nocred_login(port, "alice");
  EXPECT_EQ(after.code, "Access-Accept") << after.transcript << install.tree().log_text();
  EXPECT_EQ(install.run({"stop"}).status, 0);
  EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace zolmar::testing
