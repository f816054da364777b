#include "platform/text/escape.hpp"

#include <gtest/gtest.h>

namespace zolmar::platform::text {
namespace {

TEST(EscapeTest, OutsideTextCannotBreakTheLineOrTheQuotes) {
  const Escaping line{};
  const Escaping quoted_text{.single_quoted = true, .keep_utf8 = true};
  const Escaping quoted_octets{.single_quoted = true, .keep_utf8 = false};
  const struct {
    std::string text;
    Escaping escaping;
    std::string expected;
  } cases[] = {
      {"plain text", line, "plain text"},
      {"x\n2024-05-01 - INFO - forged", line, "x\\n2024-05-01 - INFO - forged"},
      {"a\rb\tc\x1b[2Jd\x7f", line, "a\\rb\\tc\\x1b[2Jd\\x7f"},
      {std::string("bad\n\0answer", 11), line, "bad\\n\\x00answer"},
      {"J\xc3\xbcrgen\n", line, "J\xc3\xbcrgen\\n"},
      // One stray octet makes every octet above 0x7f an escape.
      {"J\xc3\xbcrgen \x91", line, "J\\xc3\\xbcrgen \\x91"},
      {"o'b\\c", line, "o'b\\c"},
      {"o'b\\c", quoted_text, "o\\'b\\\\c"},
      {"J\xc3\xbcrgen", quoted_text, "J\xc3\xbcrgen"},
      {"J\xc3\xbcrgen", quoted_octets, "J\\xc3\\xbcrgen"},
      {std::string("\x00\xff'", 3), quoted_octets, "\\x00\\xff\\'"},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    append_escaped(out, c.text, c.escaping);
    EXPECT_EQ(out, "kept:" + c.expected) << c.text;
    if (!c.escaping.single_quoted && c.escaping.keep_utf8) {
      EXPECT_EQ(one_line(c.text), c.expected) << c.text;
    }
  }
}

TEST(EscapeTest, HexEscapeUsesLowerCaseDigits) {
  std::string out;
  append_hex_escape(out, 0xab);
  append_hex_escape(out, 0x05);
  EXPECT_EQ(out, "\\xab\\x05");
}

}  // namespace
}  // namespace zolmar::platform::text
