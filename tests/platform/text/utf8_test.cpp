/*
 * Checks UTF-8 validation of whole strings and decoding that moves a position forward by one code
 * point. Both are tried on sequences of one to four octets and on one cut off at its end.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolmar::platform::text {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  // The three overlong rows all spell '/', U+002F, in more octets than it needs. The surrogate row
  // is U+D800, and \xf4\x90\x80\x80 would be U+110000, one past the last code point.
  const struct {
    const char* label;
    std::string octets;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two octets", "J\xc3\xbcrgen", true},
      {"three octets", "\xe2\x82\xac", true},
      {"four octets", "\xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"Latin-1 byte", "\x91oise", false},
      {"cut off at the end", "\xe2\x82", false},
      {"continuation missing mid-text", "\xc3(", false},
      {"overlong two octets", "\xc0\xaf", false},
      {"overlong three octets", "\xe0\x80\xaf", false},
      {"overlong four octets", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"five-octet lead", "\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.octets), c.valid) << c.label;
}

TEST(Utf8Test, DecodesOneCodePointAtATime) {
  const std::string text = "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80";
  std::vector<char32_t> points;
  std::vector<std::size_t> positions;
  // There is no step in the loop header: next_code_point moves `at` itself.
  for (std::size_t at = 0; at < text.size();) {
    const auto point = next_code_point(text, at);
    ASSERT_TRUE(point) << "at " << at;
    points.push_back(*point);
    positions.push_back(at);
  }
  EXPECT_EQ(points, (std::vector<char32_t>{U'a', U'\u00fc', U'\u20ac', U'\U0001f600'}));
  // Each position is the end of its sequence: lengths 1, 2, 3 and 4 add up to 1, 3, 6 and 10.
  EXPECT_EQ(positions, (std::vector<std::size_t>{1, 3, 6, 10}));

  // A bad sequence after good text: nothing, and the position stays on it.
  const std::string bad = "ok\xe2\x82";
  std::size_t at = 2;
  EXPECT_FALSE(next_code_point(bad, at));
  EXPECT_EQ(at, 2u);
}

}  // namespace
}  // namespace zolmar::platform::text
