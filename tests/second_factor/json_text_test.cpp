#include "second_factor/json_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zolmar {
namespace {

using json = nlohmann::ordered_json;

TEST(BodyTextTest, KeepsMemberOrderAndTheSeparatorsOfTheSignedForm) {
  json body;
  body["systemToken"] = "tok";
  body["tid"] = "t1";
  body["GDPRAccepted"] = true;
  body["userEmail"] = nullptr;
  body["params"]["userIP"] = "";
  body["params"]["n"] = 7;
  body["list"] = json::array({"a", 1});
  body["empty"] = json::object();
  EXPECT_EQ(to_body_text(body),
            R"({"systemToken": "tok", "tid": "t1", "GDPRAccepted": true, "userEmail": null, )"
            R"("params": {"userIP": "", "n": 7}, "list": ["a", 1], "empty": {}})");
}

TEST(BodyTextTest, EscapesTextsIntoPureAscii) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"Zo\xc3\xab", R"("Zo\u00eb")"},            // e-diaeresis, two UTF-8 bytes
      {"\xe2\x82\xac", R"("\u20ac")"},            // euro sign, three bytes
      {"\xef\xbf\xbf", R"("\uffff")"},            // last of the basic plane
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // beyond it: a surrogate pair
      {"a\"b\\c/d", R"("a\"b\\c/d")"},            // quote and backslash
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},          // short escapes
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)"
                                       "\x7f\""},  // other controls; DEL stays
      {std::string("a\0b", 3), R"("a\u0000b")"},   // NUL inside a text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_body_text(json(c.text)), c.expected) << c.expected;
  }
  // Member names are escaped the same way.
  json named;
  named["n\xc3\xa4me"] = 1;
  EXPECT_EQ(to_body_text(named), R"({"n\u00e4me": 1})");
}

TEST(BodyTextTest, RefusesTextsThatAreNotUtf8) {
  const std::string bad[] = {
      "\xff",              // never a UTF-8 byte
      "\xc3",              // truncated sequence
      "\xc3\x28",          // bad continuation byte
      "\xc0\xaf",          // overlong "/"
      "\xed\xa0\x80",      // an encoded surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
  };
  for (const auto& text : bad) {
    EXPECT_THROW(to_body_text(json(text)), std::invalid_argument);
  }
}

TEST(ResultTextTest, RendersAnswerValuesForMessages) {
  struct Case {
    json value;
    std::string expected;
  };
  json object;
  object["code"] = 7;
  object["message"] = "bad";
  json nested;
  nested["list"] = json::array({"x", 2, nullptr, true});
  nested["inner"] = object;
  const Case cases[] = {
      {json("abc"), "abc"},
      {json(42), "42"},
      {json(-3), "-3"},
      {object, "{'code': 7, 'message': 'bad'}"},
      {nested, "{'list': ['x', 2, null, true], 'inner': {'code': 7, 'message': 'bad'}}"},
      {json::array(), "[]"},
      {json("it's"), "it's"},
      {json::array({"it's"}), R"(['it\'s'])"},
      {json("two\nlines"), "two\\x0alines"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(c.value), c.expected);
  }
}

// An answer nested far deeper than any the service sends (but well within
// the answer size limit) is cut off instead of recursing down to it.
TEST(ResultTextTest, DeeplyNestedAnswerIsCutOffNotRecursedInto) {
  constexpr std::size_t DEPTH = 200000;
  json deep = json::parse(std::string(DEPTH, '[') + std::string(DEPTH, ']'));
  const std::size_t shown = RESULT_TEXT_MAX_DEPTH;
  EXPECT_EQ(result_text(deep), std::string(shown, '[') + "..." + std::string(shown, ']'));
  json object;
  // Moved, not copied: a copy would recurse down the nesting itself.
  object["a"] = std::move(deep);
  EXPECT_EQ(result_text(object).substr(0, 12), "{'a': [[[[[[");
}

}  // namespace
}  // namespace zolmar
