#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/redis/resp_command.hpp"
#include "platform/redis/resp_reader.hpp"

namespace zolmar::platform::redis {
namespace {

using Type = RespValue::Type;

RespValue simple(Type type, std::string text) {
  RespValue value;
  value.type = type;
  value.text = std::move(text);
  return value;
}
RespValue integer(std::int64_t n) {
  RespValue value;
  value.type = Type::integer;
  value.integer = n;
  return value;
}
RespValue array(std::vector<RespValue> elements) {
  RespValue value;
  value.type = Type::array;
  value.elements = std::move(elements);
  return value;
}

struct GoodCase {
  std::string name;
  std::string wire;
  RespValue expected;
};

const std::vector<GoodCase>& good_cases() {
  static const std::vector<GoodCase> cases = {
      {"status", "+OK\r\n", simple(Type::simple, "OK")},
      {"error", "-WRONGPASS invalid username-password pair\r\n",
       simple(Type::error, "WRONGPASS invalid username-password pair")},
      {"integer", ":-42\r\n", integer(-42)},
      {"bulk", "$5\r\nalice\r\n", simple(Type::bulk, "alice")},
      {"bulk holding a line end", "$4\r\na\r\nb\r\n", simple(Type::bulk, "a\r\nb")},
      {"empty bulk", "$0\r\n\r\n", simple(Type::bulk, "")},
      {"nil bulk", "$-1\r\n", RespValue{}},
      {"nil array", "*-1\r\n", RespValue{}},
      {"empty array", "*0\r\n", array({})},
      {"nested array", "*2\r\n*1\r\n:1\r\n$-1\r\n", array({array({integer(1)}), RespValue{}})},
  };
  return cases;
}

TEST(RespReader, ReadsEveryReplyWhateverTheSplit) {
  for (const auto& c : good_cases()) {
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      RespReader reader(1024);
      reader.feed(c.wire.substr(0, cut));
      auto early = reader.next();
      if (cut < c.wire.size()) {
        EXPECT_FALSE(early) << c.name << " complete after " << cut << " bytes";
        reader.feed(c.wire.substr(cut));
        early = reader.next();
      }
      ASSERT_TRUE(early) << c.name << " cut at " << cut;
      EXPECT_EQ(*early, c.expected) << c.name << " cut at " << cut;
      EXPECT_EQ(reader.buffered(), 0u) << c.name;
    }
  }
}

TEST(RespReader, HandsOutPipelinedRepliesInOrder) {
  std::string wire;
  for (const auto& c : good_cases())
    wire += c.wire;
  RespReader reader(1024);
  // One byte at a time: the worst split of all.
  std::vector<RespValue> seen;
  for (char byte : wire) {
    reader.feed(std::string(1, byte));
    while (auto value = reader.next())
      seen.push_back(std::move(*value));
  }
  ASSERT_EQ(seen.size(), good_cases().size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], good_cases()[i].expected) << good_cases()[i].name;
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i)
    all += text;
  return all;
}

TEST(RespReader, RefusesWhatIsNotRespOrTooLarge) {
  struct BadCase {
    std::string name;
    std::string wire;
    std::string reason;
  };
  std::string nested;
  for (int i = 0; i < 10; ++i)
    nested += "*1\r\n";
  nested += ":1\r\n";
  const std::vector<BadCase> cases = {
      {"unknown type", "?x\r\n", "unknown reply type"},
      {"length not a number", "$x\r\n", "malformed length"},
      {"negative length", "$-2\r\n", "negative length"},
      {"integer not a number", ":12a\r\n", "malformed integer"},
      {"bulk longer than said", "$2\r\nabc\r\n", "without its line end"},
      {"bulk announced too large", "$65\r\n", "reply exceeds 64 bytes"},
      {"array announced too large", "*22\r\n", "reply exceeds 64 bytes"},
      {"line without end too long", "+" + std::string(80, 'a'), "reply exceeds 64 bytes"},
      {"array filling past the limit",
       "*20\r\n" + std::string(25, '+') + "\r\n" + "$40\r\n" + std::string(30, 'b'),
       "reply exceeds 64 bytes"},
      // Every element whole, the array not: its bytes still count.
      {"whole elements of an unfinished array past the limit", "*20\r\n" + repeated(":1\r\n", 19),
       "reply exceeds 64 bytes"},
      {"nested too deep", nested, "nests deeper than 8"},
  };
  for (const auto& c : cases) {
    RespReader reader(64);
    reader.feed(c.wire);
    try {
      (void)reader.next();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RespProtocolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << c.name << ": " << error.what();
    }
  }
}

TEST(RespCommand, EncodesArraysOfBulkStrings) {
  const std::vector<std::string> command = {"SET", "k\r\n", ""};
  EXPECT_EQ(encode_command(command), "*3\r\n$3\r\nSET\r\n$3\r\nk\r\n\r\n$0\r\n\r\n");
}

}  // namespace
}  // namespace zolmar::platform::redis
