#include "auth/sources/abstract_authenticator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "auth/handlers/handler_test_support.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/named_error.hpp"

namespace zolmar {
namespace {

using namespace testing;

// The count of one result of the source "LDAP_2", 0 when it never showed.
double primary_outcomes(const platform::metrics::Registry& registry, const std::string& result) {
  std::istringstream scrape(registry.exposition());
  for (std::string line; std::getline(scrape, line);) {
    if (line.starts_with("zolmarauthproxy_primary_outcomes_total{") &&
        line.find("source=\"LDAP_2\"") != std::string::npos &&
        line.find("result=\"" + result + "\"") != std::string::npos) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return 0;
}

const char* verdict_name(SourceAnswer::Verdict verdict) {
  switch (verdict) {
    case SourceAnswer::Verdict::accepted:
      return "accepted";
    case SourceAnswer::Verdict::rejected:
      return "rejected";
    case SourceAnswer::Verdict::undecided:
      return "undecided";
  }
  return "?";
}

// Asked for a password check or for a judgement of the request, a source
// gives the same result in two shapes: the judgement of the request turns a
// refusal into a rejecting answer, the password check gives it. Connection
// failures and failures of our own fail both. Each judgement is counted once
// under the source's name, whichever way it was asked and whichever source
// made it; a failure of our own is no judgement of the source's.
TEST(PrimarySourceTest, EveryJudgementComesBackAndIsCountedOnce) {
  struct Case {
    Outcome outcome;
    bool whole_request;  // asked with answer(), else with authenticate()
    std::string result;  // the verdict, or the kind of the failure
    const char* counted;
  };
  const Case cases[] = {
      {Outcome::accept, false, "accepted", "accepted"},
      {Outcome::accept, true, "accepted", "accepted"},
      {Outcome::wrong_password, false, "InvalidCredentialsException", "rejected"},
      {Outcome::wrong_password, true, "rejected", "rejected"},
      {Outcome::unreachable, false, "ConnectionError", "connection_failure"},
      {Outcome::unreachable, true, "ConnectionError", "connection_failure"},
      {Outcome::refused, true, "ConnectionRefusedError", "connection_failure"},
      {Outcome::broken, false, "runtime_error", nullptr},
      {Outcome::broken, true, "runtime_error", nullptr},
      {Outcome::upstream_accept, true, "accepted", "accepted"},
      {Outcome::upstream_reject, true, "rejected", "rejected"},
      {Outcome::upstream_challenge, true, "undecided", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.outcome)) +
                 (c.whole_request ? ", the request" : ", the password"));
    auto registry = std::make_shared<platform::metrics::Registry>();
    FakeSource source(c.outcome, std::string("alice@example.com"), c.whole_request,
                      std::make_shared<ServerMetrics>(registry, "Server 1"), "LDAP_2");
    Exchange exchange("alice", "s3cret");
    std::string result;
    try {
      if (c.whole_request) {
        result =
            verdict_name(run(source.answer(exchange.transporter->request(), "s3cret")).verdict);
      } else {
        const PrimaryOutcome<UserEmail> checked = run(source.authenticate("alice", "s3cret"));
        if (checked) {
          EXPECT_EQ(*checked, UserEmail("alice@example.com"));
          result = "accepted";
        } else {
          result = to_string(checked.refusal());
        }
      }
    } catch (...) {
      result = platform::current_kind_name();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(source.passwords, std::vector<std::string>{"s3cret"});
    for (const char* counted : {"accepted", "rejected", "connection_failure"}) {
      EXPECT_EQ(primary_outcomes(*registry, counted),
                c.counted && std::string(c.counted) == counted ? 1 : 0)
          << counted;
    }
  }
}

}  // namespace
}  // namespace zolmar
