#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/maind_runner.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {
namespace {

using ::testing::HasSubstr;

// The daemon in mode nocred against the simulated service, which confirms
// every push 300 ms after it was requested; radclient plays the VPN gateway.
TEST(NocredEndToEnd, PushConfirmedByTheServiceGivesAccessAccept) {
  ZolmarSimOptions sim_options;
  sim_options.auto_confirm_ms = 300;
  ZolmarSim sim(sim_options);
  MaindInstall install;
  const auto port = free_udp_port();
  install.tree().write_config("config.json", proxy_config(sim.base_url(), {"nocred"}, {port}));
  ASSERT_EQ(install.run({"start"}).status, 0);
  const pid_t pid = install.wait_for_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(install.log_contains("Started listening.")) << install.tree().log_text();

  const auto answer = run_program({"radclient", "-x", "-r", "1", "-t", "20",
                                   "127.0.0.1:" + std::to_string(port), "auth", "testing123"},
                                  {},
                                  "User-Name = \"alice\"\nUser-Password = \"push\"\n"
                                  // mode nocred drops unsigned requests
                                  "Message-Authenticator = 0x00\n");
  EXPECT_EQ(answer.status, 0) << answer.standard_output << answer.standard_error;
  EXPECT_THAT(answer.standard_output, HasSubstr("Received Access-Accept"))
      << answer.standard_error << install.tree().log_text();

  // The service saw the transaction for alice and the push request.
  const auto requests = sim.requests();
  std::vector<std::string> endpoints;
  for (const auto& request : requests)
    if (request.value("username", "") == "alice")
      endpoints.push_back(request.value("endpoint", ""));
  EXPECT_THAT(endpoints, ::testing::IsSupersetOf({"init", "methodSSH"}));

  EXPECT_EQ(install.run({"stop"}).status, 0);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(install.log_contains("Stopped listening."));
}

}  // namespace
}  // namespace zolmar::testing
