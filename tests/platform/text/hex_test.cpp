/*
 * Turns octets into hex digits and back, through a whole buffer, one octet at a time and a digit
 * pair.
 */
#include "platform/text/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zolmar::platform::text {
namespace {

TEST(HexTest, OctetsAsDigitsInEitherCase) {
  const std::array<std::uint8_t, 4> octets{0x00, 0xab, 0x01, 0xff};
  EXPECT_EQ(hex(octets), "00ab01ff");
  EXPECT_EQ(hex(octets, HexCase::upper), "00AB01FF");
  EXPECT_EQ(hex({}), "");
}

TEST(HexTest, EveryOctetReadsBackFromItsDigits) {
  // Counts in an int, as a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int value = 0; value < 256; ++value) {
    const auto octet = static_cast<std::uint8_t>(value);
    for (const HexCase letters : {HexCase::lower, HexCase::upper}) {
      std::string digits;
      append_hex(digits, octet, letters);
      ASSERT_EQ(digits.size(), 2u);
      EXPECT_EQ(hex_octet(digits[0], digits[1]), octet) << digits;
    }
  }
}

TEST(HexTest, NonDigitsReadAsNothing) {
  // '/' and ':' stand right beside '0' to '9', '@' and '`' right before 'A' and 'a', so a range
  // check off by one shows here.
  const std::pair<char, char> cases[] = {{'g', '0'}, {'0', 'G'},  {'-', '1'}, {'+', '1'},
                                         {' ', 'a'}, {'a', '\0'}, {'/', '0'}, {':', '0'},
                                         {'@', '0'}, {'`', '0'}};
  for (const auto& [high, low] : cases)
    EXPECT_EQ(hex_octet(high, low), std::nullopt) << high << low;
}

}  // namespace
}  // namespace zolmar::platform::text
