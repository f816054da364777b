/*
 * Checks, by tables of inputs and expected results, how a URL is cut into parts, how user
 * information is hidden in a text, and which port numbers are accepted; a row that fails names its
 * input.
 */
#include "platform/net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/port_number.hpp"

namespace zolmar::platform::net {
namespace {

TEST(SplitUrl, CutsAtTheFirstSeparatorOfEachPart) {
  struct Case {
    std::string url;
    std::string scheme, authority, path;
    std::optional<std::string> query, fragment;
    std::string target;
    bool bare;
  };
  const std::vector<Case> cases = {
      {"HTTPS://h.example", "https", "h.example", "", std::nullopt, std::nullopt, "/", true},
      {"http://h:80/", "http", "h:80", "/", std::nullopt, std::nullopt, "/", true},
      {"http://[::1]:8/a/b?x=1&y#f?g", "http", "[::1]:8", "/a/b", "x=1&y", "f?g", "/a/b?x=1&y",
       false},
      {"http://h?q", "http", "h", "", "q", std::nullopt, "/?q", false},
      {"http://h/#x?y", "http", "h", "/", std::nullopt, "x?y", "/", false},
      {"http://h?", "http", "h", "", "", std::nullopt, "/?", false},
      {"http://u:p@h/x", "http", "u:p@h", "/x", std::nullopt, std::nullopt, "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Url url = split_url(c.url);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.authority, c.authority);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
    EXPECT_EQ(url.fragment, c.fragment);
    EXPECT_EQ(url.target(), c.target);
    EXPECT_EQ(url.is_bare(), c.bare);
  }
  EXPECT_THROW(split_url("h.example/x"), std::invalid_argument);
}

// The mask runs from the first "://" to the last '@', so a password holding '@' or '/' leaves no
// remnant. In a list of two URLs this swallows the first host too. Where no "://" stands before
// the last '@', the mask starts at the beginning of the text.
TEST(Url, UserInformationIsMaskedInAnyText) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://user:pw@api.example.com/v1", "https://***@api.example.com/v1"},
      {"redis://:pw@[::1]:6379/0", "redis://***@[::1]:6379/0"},
      {"user:pw@host", "***@host"},
      {"https://u:p@ss@host", "https://***@host"},
      {"https://u:p/w@host", "https://***@host"},
      {R"(["https://a:pw1@h1","https://b:pw2@h2"])", R"(["https://***@h2"])"},
      {R"(["a:pw@h","https://x"])", R"(***@h","https://x"])"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(without_user_info(text), shown) << text;
}

// The length limit is five digits, leading zeros included: "00080" is 80, but "000080" is refused.
TEST(PortNumber, DigitsAndRange) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> value;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"1", 1},
                                         {"00080", 80},
                                         {"65535", 65535},
                                         {"65536", std::nullopt},
                                         {"99999", std::nullopt},
                                         {"000080", std::nullopt},
                                         {"", std::nullopt},
                                         {"8x", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"+80", std::nullopt},
                                         {" 80", std::nullopt}}) {
    EXPECT_EQ(parse_port_digits(c.text), c.value) << "'" << c.text << "'";
  }
  // Zero parses as digits above but is no valid port here. The 64-bit type keeps 65536 and -1 from
  // wrapping into the range before the check.
  for (const auto& [value, valid] : std::vector<std::pair<std::int64_t, bool>>{
           {0, false}, {1, true}, {65535, true}, {65536, false}, {-1, false}}) {
    EXPECT_EQ(is_port_number(value), valid) << value;
  }
}

}  // namespace
}  // namespace zolmar::platform::net
