/*
 * Feeds texts to parse_outside_json and checks its four results together: success, too_deep, error
 * and value. Two helpers build nesting of an exact depth, so that the limit itself is read and one
 * level more is refused. Text that fails for another reason must leave too_deep false.
 */
#include "platform/text/outside_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zolmar::platform::text {
namespace {

// `depth` arrays one inside the other around `core`.
std::string nested_arrays(std::size_t depth, const std::string& core = "") {
  return std::string(depth, '[') + core + std::string(depth, ']');
}

// `depth` levels alternating object and array: {"a":[{"a":[...]}]}.
std::string nested_mixed(std::size_t depth) {
  // Closers go in at the front, since the level opened last closes first: depth 2 gives {"a":[1]}.
  std::string open, close;
  for (std::size_t level = 0; level < depth; ++level) {
    open += level % 2 == 0 ? "{\"a\":" : "[";
    close.insert(0, level % 2 == 0 ? "}" : "]");
  }
  return open + "1" + close;
}

TEST(OutsideJsonTest, RefusesNestingBeyondTheLimitAndReadsEverythingWithin) {
  const std::size_t limit = MAX_OUTSIDE_JSON_DEPTH;
  // The siblings row pins that depth falls again when a container closes: one outer array plus
  // limit - 1 levels is at the limit, twice over.
  const struct {
    const char* label;
    std::string text;
    bool read;
    bool too_deep;
  } cases[] = {
      {"a scalar", "\"x\"", true, false},
      {"one array", nested_arrays(1), true, false},
      {"arrays at the limit", nested_arrays(limit), true, false},
      {"arrays one beyond", nested_arrays(limit + 1), false, true},
      {"objects and arrays at the limit", nested_mixed(limit), true, false},
      {"objects and arrays one beyond", nested_mixed(limit + 1), false, true},
      // Far beyond any stack: refused as soon as level 65 opens.
      {"200,000 arrays", nested_arrays(200'000), false, true},
      {"200,000 levels never closed", std::string(200'000, '['), false, true},
      // Depth counts containers, not brackets inside texts.
      {"brackets in a text", "[\"" + std::string(10'000, '[') + "\"]", true, false},
      {"deep in a later member", "{\"ok\":[1,2],\"deep\":" + nested_arrays(limit) + "}", false,
       true},
      {"siblings each at the limit",
       "[" + nested_arrays(limit - 1) + "," + nested_arrays(limit - 1) + "]", true, false},
      {"not JSON", "[1,", false, false},
      {"trailing text", "[1] x", false, false},
      {"number beyond a double", "1e999", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = parse_outside_json<nlohmann::json>(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.read) << parsed.error;
    EXPECT_EQ(parsed.too_deep, c.too_deep);
    EXPECT_EQ(parsed.error.empty(), c.read);
    // The library's own parse gives the expected value. It throws on malformed text, so only rows
    // that should be read may reach it.
    if (c.read)
      EXPECT_EQ(parsed.value, nlohmann::json::parse(c.text));
    else
      EXPECT_TRUE(parsed.value.is_null());
  }
}

TEST(OutsideJsonTest, OrderedValuesKeepTheirOrderAndTheSameLimit) {
  // "z" comes before "a" on purpose: plain nlohmann::json sorts its keys and would dump "a" first.
  const auto parsed = parse_outside_json<nlohmann::ordered_json>(R"({"z":1,"a":[2]})");
  ASSERT_TRUE(parsed) << parsed.error;
  EXPECT_EQ(parsed.value.dump(), R"({"z":1,"a":[2]})");
  const auto deep = parse_outside_json<nlohmann::ordered_json>(nested_arrays(65));
  EXPECT_TRUE(deep.too_deep);
  EXPECT_EQ(deep.error, "JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace zolmar::platform::text
