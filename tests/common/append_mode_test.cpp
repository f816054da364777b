/*
 * Covers how a second factor written behind the password is split off. The constructor looks for a
 * separator and judges what follows its last occurrence, whereas from_method takes a whole field
 * as the factor and extract works on an optional text. A recognised factor yields a method, and
 * for six digits a code as well; anything else yields no method.
 */
#include "common/append_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zolmar {
namespace {

struct Case {
  const char* password;
  const char* separator;
  bool mode_on;
  std::optional<AuthMethod> method;
  std::optional<std::string> code;
  // The password left for the first factor; it must be the untouched input whenever no method was
  // found, or a password that merely contains the separator would be damaged.
  const char* remaining;
};

TEST(AppendModeTest, PasswordGrammar) {
  const auto push = AuthMethod::push;
  const auto email = AuthMethod::email;
  const auto totp = AuthMethod::totp;
  const auto none = std::nullopt;
  // Method words are matched exactly, in lower case and without blanks, and a code has exactly six
  // digits. The word totp is no method here, because that method is chosen by its code. In
  // pass:::push the last "::" starts at index 5, so the first five characters, "pass:", remain. An
  // empty separator or a mode that is off leaves everything alone.
  const Case cases[] = {
      {"secret,push", ",", true, push, none, "secret"},
      {"secret,email", ",", true, email, none, "secret"},
      {"secret,123456", ",", true, totp, "123456", "secret"},
      {",push", ",", true, push, none, ""},
      {"a,b,c,push", ",", true, push, none, "a,b,c"},   // last comma only
      {"a,push,b", ",", true, none, none, "a,push,b"},  // value after last comma is "b"
      {"secret,12345", ",", true, none, none, "secret,12345"},
      {"secret,1234567", ",", true, none, none, "secret,1234567"},
      {"secret,PUSH", ",", true, none, none, "secret,PUSH"},
      {"secret, push", ",", true, none, none, "secret, push"},
      {"secret,totp", ",", true, none, none, "secret,totp"},
      {"secret,12345a", ",", true, none, none, "secret,12345a"},
      {"secret", ",", true, none, none, "secret"},
      {"", ",", true, none, none, ""},
      {"secret,", ",", true, none, none, "secret,"},
      {"pass:::push", "::", true, push, none, "pass:"},  // last occurrence starts later
      {"pass::123456", "::", true, totp, "123456", "pass"},
      {"pass:push", "::", true, none, none, "pass:push"},
      {"secret##email", "##", true, email, none, "secret"},
      {"secret,push", "", true, none, none, "secret,push"},  // empty separator
      {"push", "", true, none, none, "push"},
      {"secret,push", ",", false, none, none, "secret,push"},
      {"secret123456", "", false, none, none, "secret123456"},
  };
  for (const auto& c : cases) {
    // Several rows share a password and differ only in separator or mode, so the trace shows the
    // separator too.
    SCOPED_TRACE(std::string(c.password) + " sep=\"" + c.separator + "\"");
    AppendMode mode(c.password, c.separator, c.mode_on);
    EXPECT_EQ(mode.method(), c.method);
    EXPECT_EQ(mode.code(), c.code);
    EXPECT_EQ(mode.password(), c.remaining);
  }
}

TEST(AppendModeTest, FromMethodReadsTheWholeField) {
  struct FromCase {
    const char* field;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
  };
  // The code is kept as text: 000123 must not lose its leading zeros.
  const FromCase cases[] = {
      {"push", AuthMethod::push, std::nullopt},
      {"email", AuthMethod::email, std::nullopt},
      {"000123", AuthMethod::totp, "000123"},
      {"Push", std::nullopt, std::nullopt},
      {"totp", std::nullopt, std::nullopt},
      {"my real password", std::nullopt, std::nullopt},
      {"secret,push", std::nullopt, std::nullopt},  // no separator involved
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    AppendMode mode = AppendMode::from_method(c.field);
    EXPECT_EQ(mode.method(), c.method);
    EXPECT_EQ(mode.code(), c.code);
    // The password is empty even when the field was not recognised, so the caller still has to
    // hold the original text.
    EXPECT_EQ(mode.password(), "");
  }
  // A missing field is accepted and simply gives no method.
  EXPECT_FALSE(AppendMode::extract(std::nullopt).method);
}

}  // namespace
}  // namespace zolmar
