/*
 * Pins the exact text of the state keys: a prefix per server, and the request, state and user keys
 * built onto a given prefix.
 */
#include "state/state_keys.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zolmar {
namespace {

// The prefix keeps just the first 16 hex digits of the hash, in upper case.
TEST(StateKeys, AServerIsKnownByPositionModeAndTokenHashOnly) {
  // sha256("token-1") = 3f08aace122ee236...
  EXPECT_EQ(server_key_prefix(1, ServerMode::challenge, "token-1"),
            "zolmarauthproxy:1:challenge:3F08AACE122EE236:");
  // Each part tells servers apart; nothing else goes in.
  const std::set<std::string> prefixes = {
      server_key_prefix(1, ServerMode::challenge, "token-1"),
      server_key_prefix(2, ServerMode::challenge, "token-1"),
      server_key_prefix(1, ServerMode::standard, "token-1"),
      server_key_prefix(1, ServerMode::challenge, "token-2"),
  };
  // The set drops duplicates, so two equal prefixes would leave fewer than 4.
  EXPECT_EQ(prefixes.size(), 4u);
  for (const auto& prefix : prefixes)
    EXPECT_EQ(prefix.find("token-"), std::string::npos) << prefix;
}

TEST(StateKeys, RequestClaimsNameAddressIdentifierAndAuthenticator) {
  platform::radius::Authenticator authenticator{};
  // Setting the two end bytes shows that byte order holds and that 0x01 keeps its leading zero.
  authenticator[0] = 0xab;
  authenticator[15] = 0x01;
  EXPECT_EQ(request_claim_key("p:", "192.0.2.7", 42, authenticator),
            "p:request:192.0.2.7:42:AB000000000000000000000000000001");
  EXPECT_EQ(state_key("p:", "S1"), "p:state:S1");
  EXPECT_EQ(user_states_key("p:", "alice"), "p:user-states:alice");
}

}  // namespace
}  // namespace zolmar
