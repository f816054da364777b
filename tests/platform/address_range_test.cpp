/*
 * Turns text into address blocks, checks how they are written back, then uses them as keys of a
 * lookup table. AddressRange::parse throws on what it refuses, while parse_address gives an empty
 * result. IPv4-mapped IPv6 input is expected to come out as IPv4 on both paths. The table test
 * inserts nested blocks under the numbers 0 to 4 and reads them back by address and by overlap, so
 * its later expectations rest on those inserts.
 */
#include "platform/address_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/address_table.hpp"

namespace zolmar::platform {
namespace {

TEST(AddressRangeTest, ParsesBlocksAndRefusesWhatIsNotOne) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"10.20.0.0/16", "10.20.0.0/16"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8:20::/48", "2001:db8:20::/48"},
      {"::1", "::1"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"10.20.3.0/16", nullptr},
      {"10.20.0.0/33", nullptr},
      {"10.20.0.0/", nullptr},
      {"10.20.0.0/1x", nullptr},
      {"10.20.0.0/-1", nullptr},
      {"2001:db8::/129", nullptr},
      {"fe80::1%eth0", nullptr},
      {"radius.example.com", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    if (c.shown) {
      EXPECT_EQ(AddressRange::parse(c.text).text(), c.shown) << c.text;
    } else {
      EXPECT_THROW(AddressRange::parse(c.text), std::invalid_argument) << c.text;
    }
  }
}

TEST(AddressRangeTest, MappedSendersAreTheirIPv4Address) {
  const auto mapped = boost::asio::ip::make_address("::ffff:192.0.2.7");
  EXPECT_EQ(normalised(mapped).to_string(), "192.0.2.7");
  EXPECT_TRUE(AddressRange::parse("192.0.2.0/24").contains(mapped));
  EXPECT_EQ(AddressRange::parse("::ffff:0:0/96").text(), "0.0.0.0/0");
  EXPECT_EQ(parse_address("::ffff:10.0.0.1")->to_string(), "10.0.0.1");
  EXPECT_FALSE(parse_address("fe80::1%eth0"));
  // Per-address caps count an IPv6 sender by its /64.
  EXPECT_EQ(sender_block("2001:db8:1:2:aa::5"), "2001:db8:1:2::/64");
  EXPECT_EQ(sender_block("::ffff:192.0.2.7"), "192.0.2.7");
}

TEST(AddressTableTest, TheMostSpecificBlockWins) {
  AddressTable table;
  ASSERT_TRUE(table.insert(AddressRange::parse("10.0.0.0/8"), 0));
  ASSERT_TRUE(table.insert(AddressRange::parse("10.20.0.0/16"), 1));
  ASSERT_TRUE(table.insert(AddressRange::parse("10.20.30.0/24"), 2));
  ASSERT_TRUE(table.insert(AddressRange::parse("10.20.30.40"), 3));
  ASSERT_TRUE(table.insert(AddressRange::parse("2001:db8:20::/48"), 4));
  EXPECT_FALSE(table.insert(AddressRange::parse("10.20.0.0/16"), 5));
  struct Case {
    const char* address;
    std::optional<std::size_t> entry;
  };
  const Case cases[] = {
      {"10.20.30.40", 3},
      {"10.20.30.41", 2},
      {"10.20.31.1", 1},
      {"10.21.0.1", 0},
      {"::ffff:10.20.30.40", 3},
      {"2001:db8:20:ffff::1", 4},
      {"2001:db8:21::1", std::nullopt},
      {"11.0.0.1", std::nullopt},
      {"::a14:1e28", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(table.find(std::string_view(c.address)), c.entry) << c.address;

  // Each block within a wider one, the wider first.
  const auto pairs = table.overlapping();
  ASSERT_EQ(pairs.size(), 6u);
  for (const auto& [wide, narrow] : pairs)
    EXPECT_TRUE(table.ranges()[wide].first.covers(table.ranges()[narrow].first));
}

}  // namespace
}  // namespace zolmar::platform
