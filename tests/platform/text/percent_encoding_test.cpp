/*
 * Checks percent encoding octet by octet, and that decoding undoes it or returns nothing for a
 * broken escape.
 */
#include "platform/text/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace zolmar::platform::text {
namespace {

TEST(PercentEncodingTest, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encoded("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encoded("a b/?&=%+\xc3\xa4"), "a%20b%2F%3F%26%3D%25%2B%C3%A4");
  // The length is given because a plain C string would end at the leading NUL.
  EXPECT_EQ(percent_encoded(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(PercentEncodingTest, EveryOctetSurvivesTheRoundTrip) {
  std::string all;
  for (int value = 0; value < 256; ++value)
    all += static_cast<char>(value);
  EXPECT_EQ(percent_decoded(percent_encoded(all)), all);
}

TEST(PercentEncodingTest, DecodesEscapesOfEitherCaseAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decoded("p%40ss%2fw%2Frd"), "p@ss/w/rd");
  EXPECT_EQ(percent_decoded("100%25"), "100%");
  EXPECT_EQ(percent_decoded(""), "");
  // Covers escapes cut short, and signs or spaces that a lenient number parser would take.
  for (const char* broken : {"%", "ab%", "%4", "ab%4", "%zz", "%4g", "%-1", "%+1", "% 1"})
    EXPECT_EQ(percent_decoded(broken), std::nullopt) << broken;
}

}  // namespace
}  // namespace zolmar::platform::text
