/*
 * Checks the mapping between enum constants and the texts used for them, in both directions.
 * get_by_value turns a JSON value or a text into a constant, to_string and all_values go the other
 * way, and equals_ignore_case compares a constant with a text. Reading ignores letter case;
 * writing uses one fixed spelling.
 */
#include "common/string_enum.hpp"

#include <gtest/gtest.h>

#include "common/auth_method.hpp"
#include "common/auth_source.hpp"
#include "common/fail_mode.hpp"
#include "common/response_status.hpp"
#include "common/server_mode.hpp"
#include "common/transaction_status.hpp"
#include "common/transport_type.hpp"
#include "common/username_attribute.hpp"

namespace zolmar {
namespace {

using Json = nlohmann::ordered_json;

TEST(StringEnumTest, GetByValueIgnoresCaseButNothingElse) {
  struct Case {
    // Held as JSON so that a row can also carry a number, a list, null or a boolean.
    Json value;
    std::optional<ServerMode> expected;
  };
  // A value of the wrong JSON type gives nullopt instead of an exception, even a list whose only
  // element is a valid text. Blanks are not trimmed and a beginning such as chall is not
  // completed.
  const Case cases[] = {
      {"standard", ServerMode::standard},
      {"Challenge", ServerMode::challenge},
      {"CHALLENGE", ServerMode::challenge},
      {"NoCred", ServerMode::no_cred},
      {"", std::nullopt},
      {" challenge", std::nullopt},
      {"challenge ", std::nullopt},
      {"chall", std::nullopt},
      {"no_cred", std::nullopt},  // the constant name is not a value
      {3, std::nullopt},
      {Json::array({"challenge"}), std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringEnum<ServerMode>::get_by_value(c.value), c.expected) << c.value.dump();
  }
  EXPECT_EQ(StringEnum<AuthSource>::get_by_value("ldap"), AuthSource::ldap);
  EXPECT_EQ(StringEnum<AuthSource>::get_by_value("Radius"), AuthSource::radius);
  EXPECT_EQ(StringEnum<AuthMethod>::get_by_value("TOTP"), AuthMethod::totp);
  EXPECT_EQ(StringEnum<UsernameAttribute>::get_by_value("SAMACCOUNTNAME"),
            UsernameAttribute::sam_account_name);
  // A string_view is taken as well as a JSON value, with the same disregard for case.
  EXPECT_EQ(StringEnum<TransportType>::get_by_value(std::string_view("StartTLS")),
            TransportType::start_tls);
}

TEST(StringEnumTest, AllValuesRendersDeclarationOrder) {
  // These lists are compared letter for letter, so reordering the values of an enum, adding one or
  // changing its spelling has to be followed here. The case is the declared one: RADIUS stays in
  // capitals and sAMAccountName stays mixed.
  EXPECT_EQ(StringEnum<ServerMode>::all_values(), "[standard | challenge | nocred]");
  EXPECT_EQ(StringEnum<AuthSource>::all_values(), "[RADIUS | LDAP]");
  EXPECT_EQ(StringEnum<AuthMethod>::all_values(), "[email | push | totp]");
  EXPECT_EQ(StringEnum<FailMode>::all_values(), "[bypass | deny]");
  EXPECT_EQ(StringEnum<TransportType>::all_values(), "[plain | starttls | ssl]");
  EXPECT_EQ(StringEnum<UsernameAttribute>::all_values(), "[sAMAccountName | mail]");
}

TEST(StringEnumTest, EqualsIgnoreCaseAndTextValues) {
  EXPECT_TRUE(equals_ignore_case(UsernameAttribute::sam_account_name, "samaccountname"));
  // The trailing blank is the point: only letter case is forgiven, as in get_by_value.
  EXPECT_FALSE(equals_ignore_case(UsernameAttribute::sam_account_name, "sAMAccountName "));
  EXPECT_FALSE(equals_ignore_case(UsernameAttribute::mail, "sAMAccountName"));
  EXPECT_TRUE(StringEnum<FailMode>::equals_ignore_case(FailMode::deny, "DENY"));

  // The text can differ from the constant's name: no_cred is written nocred and start_tls is
  // written starttls.
  EXPECT_EQ(to_string(ServerMode::no_cred), "nocred");
  EXPECT_EQ(to_string(TransportType::start_tls), "starttls");
  EXPECT_EQ(to_string(ResponseStatus::ok), "OK");
  EXPECT_EQ(to_string(TransactionStatus::waiting), "waiting");
  EXPECT_EQ(to_string(TransactionStatus::denied), "denied");
}

}  // namespace
}  // namespace zolmar
