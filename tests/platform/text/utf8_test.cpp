#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zolmar::platform::text {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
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

}  // namespace
}  // namespace zolmar::platform::text
