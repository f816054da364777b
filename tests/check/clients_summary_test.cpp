/*
 * Feeds a small client table to clients_summary and checks the lines it returns: one ok line with
 * the counts, then a warning for each pair of entries where one range lies inside another. An
 * empty table gives no lines at all.
 */
#include "check/clients_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolmar {
namespace {

ClientConfig client(const std::string& address, const std::string& name = {}) {
  return {address, platform::AddressRange::parse(address), "a-secret-of-16-chars",
          name.empty() ? address : name, std::nullopt};
}

TEST(ClientsSummaryTest, NamesTheTableAndWarnsOfRangesWithinRanges) {
  EXPECT_TRUE(clients_summary({}).empty());
  const auto lines =
      clients_summary({client("10.0.0.0/8", "site"), client("192.0.2.7"), client("10.20.0.0/16"),
                       client("2001:db8::/32"), client("10.20.30.40", "vpn-gw-2")});
  // One summary and three warnings; the assertion stops the test before the indexing below could
  // run past the end.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].outcome, CheckOutcome::ok);
  EXPECT_EQ(lines[0].subject, "CLIENTS: 5 entries, 3 ranges");
  // Entry 5 lies in both entry 1 and entry 3, so it is warned of twice. The IPv6 range overlaps
  // nothing and the two single addresses do not count as ranges, hence 3 ranges out of 5 entries.
  const std::vector<std::string> warnings = {
      "CLIENTS entry 3 (10.20.0.0/16) lies within entry 1 (site, 10.0.0.0/8): its senders use "
      "entry 3's secret, not entry 1's.",
      "CLIENTS entry 5 (vpn-gw-2, 10.20.30.40) lies within entry 1 (site, 10.0.0.0/8): its "
      "senders use entry 5's secret, not entry 1's.",
      "CLIENTS entry 5 (vpn-gw-2, 10.20.30.40) lies within entry 3 (10.20.0.0/16): its senders "
      "use entry 5's secret, not entry 3's.",
  };
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(lines[i + 1].outcome, CheckOutcome::warn);
    EXPECT_EQ(lines[i + 1].reason, warnings[i]);
  }
}

}  // namespace
}  // namespace zolmar
