/*
 * Runs ZolmarClient against a simulated Zolmar service and checks both sides of each exchange: the
 * bytes the service recorded, and the value, exception or log line the caller gets. BlockingClient
 * turns the client's coroutines into plain calls, outcome() turns a thrown exception into a
 * comparable string, and LogLines collects what the logger writes. Tests script the service with
 * add_rule and read its record through calls() and requested_methods(). The simulator and the
 * captured log are shared between tests, so both are emptied before each fixture test, and again
 * inside tests that go through several cases.
 */
#include "second_factor/zolmar_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "logging/log_messages.hpp"
#include "logging/logger.hpp"
#include "platform/named_error.hpp"
#include "second_factor/request.hpp"
#include "second_factor/zolmar_exceptions.hpp"
#include "support/free_port.hpp"
#include "support/run_on_loop.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar {
namespace {

using json = nlohmann::json;
using testing::ZolmarSim;

// Every log line written by the process, captured from the standard-error output.
class LogLines {
 public:
  // Built on the first call and kept for the rest of the process. The logger holds a callback into
  // this object, so it must not be a local of a single test.
  static LogLines& instance() {
    static LogLines lines;
    return lines;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> containing(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos)
        found.push_back(line);
    }
    // A copy is returned, so callers can go through the lines without holding the lock while the
    // logger goes on adding to lines_.
    return found;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Installs the capture before Logger::init. The version given to init, 2.5.0, is the same one
  // the whole-flow test expects as appVer in the init body, so the two have to change together.
  LogLines() {
    LogEnvironment environment;
    environment.standard_error = [this](std::string_view line) {
      // Takes the same mutex as the readers, since a line may be logged on another thread than the
      // one running the test. The view is copied into a string because its text need not outlive
      // the callback.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    Logger::set_environment(std::move(environment));
    Logger::init("zolmar", "", 0, true, "2.5.0", log_messages());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The kind name and text of whatever `call` throws; "returned" when it does not.
template <typename Call>
std::string outcome(Call&& call) {
  // The value returned by the call is dropped, so "returned" says no more than that nothing was
  // thrown. Something thrown that is not a std::exception passes through and fails the test.
  try {
    call();
    return "returned";
  } catch (const std::exception& error) {
    return platform::kind_name(error) + ": " + error.what();
  }
}

// HTTP client options trusting `ca_file` ("" for the system's store).
platform::http::AsyncHttpClientOptions http_options(const std::string& ca_file) {
  platform::http::AsyncHttpClientOptions options;
  options.test_ca_bundle = ca_file;
  return options;
}

// The client with every call run to its end on a loop of the test's own.
class BlockingClient {
 public:
  // The settings are forwarded unchanged to ZolmarClient, so one wrapper serves both ways of
  // building it: base URL, secret, token, methods and an optional name, or base URL and a
  // ServerConfig.
  template <class... Settings>
  explicit BlockingClient(platform::http::AsyncHttpClientOptions http, Settings&&... settings)
      : client_(std::make_shared<platform::http::AsyncHttpClient>(executor(), std::move(http)),
                std::forward<Settings>(settings)...) {}

  std::pair<std::string, std::vector<std::string>> do_init(std::optional<std::string> email,
                                                           std::string username,
                                                           std::string client_ip) {
    return run(client_.do_init(std::move(email), std::move(username), std::move(client_ip)));
  }
  std::optional<AuthMethod> do_method_config_order(std::string username, std::string tid,
                                                   std::vector<std::string> init_methods) {
    return run(client_.do_method_config_order(std::move(username), std::move(tid),
                                              std::move(init_methods)));
  }
  void do_method_single(std::string username, std::string tid, AuthMethod method,
                        std::vector<std::string> init_methods) {
    run(client_.do_method_single(std::move(username), std::move(tid), method,
                                 std::move(init_methods)));
  }
  nlohmann::ordered_json do_method(std::string tid, std::string method) {
    return run(client_.do_method(std::move(tid), std::move(method)));
  }
  std::string verify(std::string tid) { return run(client_.verify(std::move(tid))); }
  nlohmann::ordered_json credentials(std::string token) {
    return run(client_.credentials(std::move(token)));
  }
  bool confirm_code(std::string tid, std::string code) {
    return run(client_.confirm_code(std::move(tid), std::move(code)));
  }

 private:
  template <class T>
  T run(boost::asio::awaitable<T> call) {
    // Drives io_ on the calling thread until the coroutine ends. What the coroutine throws comes
    // out here, which is what lets outcome() see the client's exceptions.
    return testing::run_on_loop(io_, std::move(call));
  }
  // io_ is declared, and so built, before client_ that takes this
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Members are destroyed in reverse order, so client_ goes while the io_context its HTTP client
  // was built on still exists.
  boost::asio::io_context io_;
  ZolmarClient client_;
};

// One plain-HTTP service for the whole suite, reset before each test.
class ZolmarClientTest : public ::testing::Test {
 protected:
  // The log capture comes first, so the logger is set up before the simulator and the clients run.
  // The secret and token must equal those in make_client, or the service would refuse the signed
  // calls.
  static void SetUpTestSuite() {
    LogLines::instance();
    testing::ZolmarSimOptions options;
    options.secret = "s3cret-key";
    options.token = "tok";
    sim_ = new ZolmarSim(options);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // Drops both the scripted rules and the recorded calls. Without it, a rule left over from one
    // test would answer the next one, and the exact request counts would be wrong.
    sim_->reset();
    LogLines::instance().clear();
  }

  // The name "Server 1" is what the log prefix check in the client address test looks for. The
  // secret and token repeat the values given to the simulator in SetUpTestSuite.
  static std::unique_ptr<BlockingClient> make_client(std::vector<AuthMethod> methods = {
                                                         AuthMethod::push, AuthMethod::email}) {
    return std::make_unique<BlockingClient>(http_options(""), sim_->base_url(), "s3cret-key", "tok",
                                            std::move(methods), "Server 1");
  }
  // The recorded calls of one endpoint.
  static std::vector<json> calls(const std::string& endpoint) {
    // Keeps the order in which the service received the calls, which the fallback tests rely on
    // when they compare method sequences.
    std::vector<json> found;
    for (const auto& call : sim_->requests()) {
      if (call["endpoint"] == endpoint)
        found.push_back(call);
    }
    return found;
  }
  static std::vector<std::string> requested_methods() {
    std::vector<std::string> methods;
    for (const auto& call : calls("methodSSH")) {
      // The record holds the body as the text that was received, so it has to be parsed a second
      // time to get at its members.
      methods.push_back(json::parse(call["body"].get<std::string>())["method"]);
    }
    return methods;
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static: one simulator, owned here,
  // lives from the first test of the suite to the last.
  static inline ZolmarSim* sim_ = nullptr;
};

TEST_F(ZolmarClientTest, WholeFlowSendsTheExactSignedBodies) {
  auto client = make_client({AuthMethod::push, AuthMethod::email});
  // "Zoë" with the e-diaeresis as two UTF-8 bytes.
  auto [tid, methods] = client->do_init(std::nullopt, "Zo\xc3\xab", "10.0.0.5:4500");
  EXPECT_FALSE(tid.empty());
  EXPECT_EQ(methods, (std::vector<std::string>{"push", "email", "totp"}));
  // Push is first in the configured order and the service offers it, so this makes one methodSSH
  // call and leaves email untried. The expected list below therefore has a single methodSSH entry.
  client->do_method_config_order("Zo\xc3\xab", tid, methods);
  std::string token = client->verify(tid);
  auto credentials = client->credentials(token);
  EXPECT_EQ(credentials["result"]["email"], "Zo\xc3\xab@example.test");
  EXPECT_TRUE(client->confirm_code(tid, "123456"));
  // A wrong code is an ordinary false, not an exception, and it still costs a request: the record
  // ends with two confirmCode calls.
  EXPECT_FALSE(client->confirm_code(tid, "654321"));

  const std::string os = ZolmarClient::os_description();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"init", R"({"systemToken": "tok", "username": "Zo\u00eb", "userEmail": null, )"
               R"("params": {"userIP": "10.0.0.5", "appVer": "2.5.0", "os": ")" +
                   os + R"("}})"},
      {"methodSSH", R"({"systemToken": "tok", "tid": ")" + tid +
                        R"(", "GDPRAccepted": true, "tosAccepted": true, "method": "push"})"},
      {"verifySSH", R"({"systemToken": "tok", "tid": ")" + tid + R"("})"},
      {"credentials", R"({"systemToken": "tok", "accessToken": ")" + token + R"("})"},
      {"confirmCode", R"({"tid": ")" + tid + R"(", "vericode": "123456", "systemToken": "tok"})"},
      {"confirmCode", R"({"tid": ")" + tid + R"(", "vericode": "654321", "systemToken": "tok"})"},
  };
  auto recorded = sim_->requests();
  // Stops the test on a count mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(recorded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(recorded[i]["endpoint"], expected[i].first);
    EXPECT_EQ(recorded[i]["body"], expected[i].second);
    // The service checked the signature against the bytes it received.
    EXPECT_TRUE(recorded[i]["signature_ok"]);
    EXPECT_EQ(recorded[i]["headers"]["accept"], "application/json, text/javascript, */*; q=0.01");
    EXPECT_EQ(recorded[i]["headers"]["content-type"], "application/json");
    // Recomputed from the expected text rather than the recorded one, so it also ties the header
    // to the body written out above.
    EXPECT_EQ(recorded[i]["headers"]["x-zolmar-signature"],
              Request::sign("s3cret-key", expected[i].second));
  }
  // Neither the secret nor anything derived from it reached the log or a body.
  for (const auto& line : LogLines::instance().all()) {
    EXPECT_EQ(line.find("s3cret-key"), std::string::npos) << line;
  }
  EXPECT_EQ(sim_->requests().dump().find("s3cret-key"), std::string::npos);
}

// Goes below ZolmarClient to Request and the HTTP client, because the client signs what it sends
// and so could not produce a mismatched pair.
TEST_F(ZolmarClientTest, TheServiceRefusesAnAlteredBodyOrSignature) {
  const std::string url = sim_->base_url() + "/api/transaction/init";
  const std::string body = R"({"systemToken": "tok", "username": "bob"})";
  const std::string altered = R"({"systemToken": "tok", "username": "eve"})";
  boost::asio::io_context io;
  platform::http::AsyncHttpClient http(io.get_executor());
  Request request(url, "s3cret-key", http);
  auto post = [&](const std::string& sent, const std::string& signature) {
    // The headers are built for the original body whatever is sent, and then the signature in the
    // third place is replaced. This relies on the header order that get_headers gives: Accept,
    // Content-Type, signature.
    auto headers = request.get_headers(body);
    headers[2].second = signature;
    return testing::run_on_loop(io, http.post(url, headers, sent, Request::TIMEOUT)).status;
  };
  // The matching pair must pass first; otherwise the three 401 answers after it could come from a
  // malformed request rather than from the signature.
  EXPECT_EQ(post(body, Request::sign("s3cret-key", body)), 200);
  EXPECT_EQ(post(altered, Request::sign("s3cret-key", body)), 401);
  EXPECT_EQ(post(body, Request::sign("other-key", body)), 401);
  std::string flipped = Request::sign("s3cret-key", body);
  // Changes one digit and keeps the value valid hex of the same length: a leading '5' becomes '0',
  // and a leading '0' becomes '1', so the result differs whatever the digest starts with.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_EQ(post(body, flipped), 401);

  // A client signing with the wrong secret gets the refusal as a service error.
  BlockingClient wrong(http_options(""), sim_->base_url(), "not-the-secret", "tok",
                       std::vector{AuthMethod::push});
  // The refusal is read like any other service error: its result text, "Invalid signature", ends
  // up in the message along with the configuration hint.
  EXPECT_EQ(outcome([&] { wrong.do_init(std::nullopt, "bob", ""); }),
            "ZolmarApiException: Zolmar responded with error: Invalid signature. Make sure you "
            "provided valid Zolmar token and secret inside your config file and try again.");
}

// Each row scripts one methodSSH answer and names what do_method makes of it.
TEST_F(ZolmarClientTest, AnswerInterpretation) {
  // One case: a label for the trace, the scripted answer, and the string that outcome() must give.
  struct Row {
    const char* name;
    json rule;  // merged into {"endpoint": "methodSSH"}
    std::string expected;
  };
  // This ending belongs to errors built from a top-level status other than OK. Errors from a 500
  // status, from a reported exception or from a transaction state have their own texts without it.
  const std::string check_config =
      ". Make sure you provided valid Zolmar token and secret inside your config file and try "
      "again.";
  // The rows pin the order of the checks. A 500 beats even a known exception name; an unknown name
  // falls through to the transaction status, where denied and waiting raise; waiting is found
  // before a top-level ERROR is looked at. The object result is scripted as raw text because
  // nlohmann::json sorts its keys and would send "code" before "message", while the error must
  // show them as received.
  const Row rows[] = {
      {"remote report wins over OK",
       {{"json", {{"status", "OK"}, {"result", {{"exception", "UserBypassedException"}}}}}},
       "ZolmarUserBypassedException: User bypassed."},
      {"expired transaction",
       {{"json", {{"status", "OK"}, {"result", {{"exception", "TransactionIdExpiredException"}}}}}},
       "ZolmarTransactionExpiredException: Transaction expired."},
      {"missing field",
       {{"json",
         {{"status", "OK"},
          {"result",
           {{"exception", "MissingFieldException"},
            {"errorMessage", "Field missing"},
            {"name", "appType"}}}}}},
       "ZolmarMissingFieldException: Field missing: appType. Make sure you set \"Authentication "
       "Proxy\" as an application type in Admin Console."},
      {"push not sent is an API error",
       {{"exception", "SendPushException"}},
       "ZolmarApiException: Unable to send a push notification. Probably no app was configured by "
       "the user."},
      {"remote names are case-sensitive",
       {{"json", {{"status", "OK"}, {"result", {{"exception", "userbypassedexception"}}}}}},
       "returned"},
      {"unknown report with OK returns the answer",
       {{"json", {{"status", "OK"}, {"result", {{"exception", "SomethingElse"}}}}}},
       "returned"},
      {"unknown report with denied",
       {{"json",
         {{"status", "OK"}, {"result", {{"exception", "SomethingElse"}, {"status", "denied"}}}}}},
       "ZolmarUserDeniedException: Access denied."},
      {"waiting comes before the top-level status",
       {{"json", {{"status", "ERROR"}, {"result", {{"status", "waiting"}}}}}},
       "ZolmarUserNotApprovedException: User not approved by admin."},
      {"other transaction states raise nothing",
       {{"json", {{"status", "OK"}, {"result", {{"status", "approved"}}}}}},
       "returned"},
      {"text result",
       {{"json", {{"status", "ERROR"}, {"result", "abc"}}}},
       "ZolmarApiException: Zolmar responded with error: abc" + check_config},
      {"object result in received order",
       {{"raw", R"({"status": "ERROR", "result": {"message": "bad", "code": 7}})"}},
       "ZolmarApiException: Zolmar responded with error: {'message': 'bad', 'code': 7}" +
           check_config},
      {"number result",
       {{"json", {{"status", "FAIL"}, {"result", 12}}}},
       "ZolmarApiException: Zolmar responded with error: 12" + check_config},
      {"500 comes first",
       {{"status", 500},
        {"json",
         {{"status", "ERROR"},
          {"message", "boom"},
          {"result", {{"exception", "UserBypassedException"}}}}}},
       "ZolmarApiException: Zolmar responded with 500 status code. Error message: boom"},
      {"401 goes through the same steps as 200",
       {{"status", 401}, {"json", {{"status", "ERROR"}, {"result", "Unauthorized"}}}},
       "ZolmarApiException: Zolmar responded with error: Unauthorized" + check_config},
      {"404 with OK returns the answer",
       {{"status", 404}, {"json", {{"status", "OK"}, {"result", json::object()}}}},
       "returned"},
      {"502 with HTML is a decoding error",
       {{"status", 502}, {"raw", "<html><body>Bad Gateway</body></html>"}},
       "JsonDecodeError"},
      {"no result member",
       {{"json", {{"status", "OK"}}}},
       "AnswerMemberError: Zolmar answer has no member 'result'"},
      {"no top-level status",
       {{"json", {{"result", json::object()}}}},
       "AnswerMemberError: Zolmar answer has no member 'status'"},
      {"500 without message",
       {{"status", 500}, {"json", {{"status", "ERROR"}}}},
       "AnswerMemberError: Zolmar answer has no member 'message'"},
      {"missing field report without its members",
       {{"json", {{"status", "OK"}, {"result", {{"exception", "MissingFieldException"}}}}}},
       "AnswerMemberError: Zolmar answer has no member 'errorMessage'"},
  };
  auto client = make_client({AuthMethod::push});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_->reset();
    // Copied because the row is const. The endpoint limits the rule to the call that do_method
    // makes.
    json rule = row.rule;
    rule["endpoint"] = "methodSSH";
    sim_->add_rule(rule);
    std::string got = outcome([&] { client->do_method("tid-1", "push"); });
    if (row.expected == "JsonDecodeError") {
      // For unreadable JSON only the kind is pinned, as the rest is the parser's own wording.
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(got.rfind("JsonDecodeError: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }
}

// The REST answer path: an answer nested beyond the limit is a decoding
// error of the service's, however deep, and the client goes on working.
TEST_F(ZolmarClientTest, AnswersNestedBeyondTheLimitAreDecodingErrors) {
  // Builds a valid answer with exactly the given nesting. For 64 it writes 62 opening and 62
  // closing brackets inside the two objects. The depth must be at least 2, since the subtraction
  // is unsigned and would wrap.
  const auto answer_of_depth = [](std::size_t depth) {
    // The answer and its result are two levels; arrays under "x" the rest.
    const std::size_t arrays = depth - 2;
    return R"({"status": "OK", "result": {"tid": "tid-1", "x": )" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  // 64 is the deepest answer accepted and 65 the first one refused. At 200'000 the refusal has to
  // come before the reader descends that far, as a stack frame for each level could exhaust the
  // stack.
  const struct {
    std::size_t depth;
    std::string expected;
  } rows[] = {
      {64, "returned"},
      {65, "JsonDecodeError: JSON nested deeper than 64 levels"},
      {200'000, "JsonDecodeError: JSON nested deeper than 64 levels"},
  };
  auto client = make_client({AuthMethod::push});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.depth);
    sim_->reset();
    sim_->add_rule({{"endpoint", "methodSSH"}, {"raw", answer_of_depth(row.depth)}});
    EXPECT_EQ(outcome([&] { client->do_method("tid-1", "push"); }), row.expected);
  }
  sim_->reset();
  // With the rule gone the simulator gives its normal answer, and the same client object must be
  // able to use it after the refusals.
  EXPECT_EQ(outcome([&] { client->do_method("tid-1", "push"); }), "returned");
}

TEST_F(ZolmarClientTest, ConfirmCodeIsTrueOnlyForTheJsonLiteralTrue) {
  // The string "true" and the number 1 are the cases that a loose truth test would let through as
  // a confirmed code. Each answer has status OK, so the result alone decides.
  const std::pair<json, bool> rows[] = {
      {true, true}, {false, false}, {"true", false}, {1, false}, {json::object(), false},
  };
  auto client = make_client();
  for (const auto& [result, expected] : rows) {
    SCOPED_TRACE(result.dump());
    sim_->reset();
    sim_->add_rule({{"endpoint", "confirmCode"}, {"json", {{"status", "OK"}, {"result", result}}}});
    EXPECT_EQ(client->confirm_code("tid-1", "123456"), expected);
  }
}

TEST_F(ZolmarClientTest, ClientAddressIsReducedToItsAddressOfEitherFamily) {
  struct Row {
    std::string client_ip;
    std::string sent;
    bool logged;
  };
  // A port is cut from an IPv4 address and from a bracketed IPv6 one, while the colons of a bare
  // fe80::1 must not be taken for a port separator. Text that is no address, such as "abc" or an
  // unclosed bracket, is sent as an empty string and logged. An empty input is also sent empty,
  // but without a log line.
  const Row rows[] = {
      {"10.0.0.5:4500", "10.0.0.5", false},
      {"192.0.2.7", "192.0.2.7", false},
      {"abc", "", true},
      {"fe80::1", "fe80::1", false},
      {"[2001:db8::7]:4500", "2001:db8::7", false},
      {"[2001:db8::7", "", true},
      {"", "", false},
  };
  auto client = make_client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.client_ip);
    sim_->reset();
    // Needed for each row, since SetUp clears the log once per test and the line from "abc" would
    // otherwise be counted again in later rows.
    LogLines::instance().clear();
    // A bad address must not stop the login: do_init is expected to go through for each row, with
    // the email sent as given.
    client->do_init(std::string("bob@example.test"), "bob", row.client_ip);
    auto body = json::parse(calls("init").at(0)["body"].get<std::string>());
    EXPECT_EQ(body["params"]["userIP"], row.sent);
    EXPECT_EQ(body["userEmail"], "bob@example.test");
    auto lines = LogLines::instance().containing("Invalid client's IP address found");
    if (row.logged) {
      ASSERT_EQ(lines.size(), 1u);
      // The log shows the input as it came in, "found: abc." for example, although the service was
      // sent an empty string.
      EXPECT_NE(lines[0].find("found: " + row.client_ip + "."), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("Server 1"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(ZolmarClientTest, InitAnswerWithoutTidOrMethodsIsALookupError) {
  auto client = make_client();
  // Two rules that serve one call each, used up in the order they were added: the first init
  // answer has methods but no tid, the second a tid but no methods. The error names the missing
  // member by its path below result.
  sim_->add_rule({{"endpoint", "init"},
                  {"times", 1},
                  {"json", {{"status", "OK"}, {"result", {{"methods", {"push"}}}}}}});
  sim_->add_rule({{"endpoint", "init"},
                  {"times", 1},
                  {"json", {{"status", "OK"}, {"result", {{"tid", "t"}}}}}});
  EXPECT_EQ(outcome([&] { client->do_init(std::nullopt, "bob", ""); }),
            "AnswerMemberError: Zolmar answer has no member 'result.tid'");
  EXPECT_EQ(outcome([&] { client->do_init(std::nullopt, "bob", ""); }),
            "AnswerMemberError: Zolmar answer has no member 'result.methods'");
}

TEST_F(ZolmarClientTest, ConfiguredOrderIsFilteredButNeverReorderedByTheService) {
  auto client = make_client({AuthMethod::push, AuthMethod::email});
  // The service lists email first, but the configured order decides, so push is tried. The
  // returned value is the method that the service accepted.
  EXPECT_EQ(client->do_method_config_order("bob", "tid-1", {"email", "push"}), AuthMethod::push);
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"push"}));

  sim_->reset();
  // Push is configured first but not offered, so it is filtered out without a request and email
  // becomes the first attempt.
  EXPECT_EQ(client->do_method_config_order("bob", "tid-1", {"email"}), AuthMethod::email);
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"email"}));
  auto lines = LogLines::instance().containing("Authenticating user bob with method: email.");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ZolmarClientTest, NoAllowedConfiguredMethodIsRefusedBeforeTheEmptyTidCheck) {
  // The message lists the configured methods in their configured order, not the ones that the
  // service offered.
  auto client = make_client({AuthMethod::push, AuthMethod::email});
  const std::string refused =
      "ZolmarAuthenticationMethodNotAllowedException: Zolmar: User bob is not able to perform "
      "2FA. Auth method(s) ['push', 'email'] not allowed.";
  EXPECT_EQ(outcome([&] { client->do_method_config_order("bob", "tid-1", {"totp"}); }), refused);
  // With both faults present, no allowed method and an empty tid, the refusal must win. Checking
  // the tid first would turn this into a quiet return.
  EXPECT_EQ(outcome([&] { client->do_method_config_order("bob", "", {"totp"}); }), refused);
  // Allowed methods but no transaction: logged, nothing requested, nothing raised.
  EXPECT_EQ(outcome([&] { client->do_method_config_order("bob", "", {"push"}); }), "returned");
  EXPECT_TRUE(requested_methods().empty());
  auto lines = LogLines::instance().containing("Empty transaction ID. Cannot proceed with 2FA");
  // One line for three calls: the two refused ones threw before reaching the tid check, so just
  // the last call logged it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

TEST_F(ZolmarClientTest, ApiErrorMovesOnToTheNextMethodAndTheLastOnePropagates) {
  auto client = make_client({AuthMethod::push, AuthMethod::email});
  // Limited to one use, so the push attempt fails and the email attempt gets the simulator's
  // normal answer.
  sim_->add_rule({{"endpoint", "methodSSH"}, {"times", 1}, {"exception", "SendPushException"}});
  // The method the service took is the one the login records show.
  EXPECT_EQ(client->do_method_config_order("bob", "tid-1", {"push", "email"}), AuthMethod::email);
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"push", "email"}));
  // The swallowed push error must still show up in the log: the caller gets a normal return and
  // would not learn of it otherwise.
  auto errors = LogLines::instance().containing(
      "Unable to send a push notification. Probably no app was configured by the user.");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos) << errors[0];
  auto warnings = LogLines::instance().containing(
      "Error occurred while authenticating user bob with method: push. Trying next method: email");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARNING"), std::string::npos) << warnings[0];

  // Both fail: the second error reaches the caller.
  sim_->reset();
  sim_->add_rule({{"endpoint", "methodSSH"}, {"times", 1}, {"exception", "SendPushException"}});
  // The push attempt uses up the first rule, so this one answers the email attempt. With no method
  // left to try, its error is thrown instead of being logged as a step to the next method.
  sim_->add_rule({{"endpoint", "methodSSH"},
                  {"status", 500},
                  {"json", {{"status", "ERROR"}, {"message", "email down"}}}});
  EXPECT_EQ(outcome([&] {
              client->do_method_config_order("bob", "tid-1", {"push", "email"});
            }),
            "ZolmarApiException: Zolmar responded with 500 status code. Error message: email down");
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"push", "email"}));
}

// Falling back is reserved for ZolmarApiException. A denied login or an expired transaction must
// not be followed by a second attempt through another method, so email stays unrequested although
// it is configured and allowed.
TEST_F(ZolmarClientTest, OtherErrorsEndTheFallbackAtOnce) {
  auto client = make_client({AuthMethod::push, AuthMethod::email});
  const std::pair<json, std::string> rows[] = {
      {{{"json", {{"status", "OK"}, {"result", {{"status", "denied"}}}}}},
       "ZolmarUserDeniedException: Access denied."},
      {{{"exception", "TransactionIdExpiredException"}},
       "ZolmarTransactionExpiredException: Transaction expired."},
  };
  for (const auto& [answer, expected] : rows) {
    SCOPED_TRACE(expected);
    sim_->reset();
    // The rows hold just the answer part. It is copied so that the endpoint can be added.
    json rule = answer;
    rule["endpoint"] = "methodSSH";
    sim_->add_rule(rule);
    EXPECT_EQ(outcome([&] {
                client->do_method_config_order("bob", "tid-1", {"push", "email"});
              }),
              expected);
    EXPECT_EQ(requested_methods(), (std::vector<std::string>{"push"}));
  }
}

TEST_F(ZolmarClientTest, TotpInTheConfiguredOrderIsSkipped) {
  // TOTP is both configured and offered here, so it passes the filter. It is then passed over with
  // a log line and no request, and the loop goes on to email.
  auto client = make_client({AuthMethod::totp, AuthMethod::email});
  client->do_method_config_order("bob", "tid-1", {"totp", "email"});
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"email"}));
  EXPECT_EQ(LogLines::instance().containing("Mobile Passcode (TOTP) is not available").size(), 1u);
}

TEST_F(ZolmarClientTest, SingleMethodMustBeAllowedAndHasNoFallback) {
  auto client = make_client({AuthMethod::push, AuthMethod::email});
  // Email is configured for the server, but the list from init is what decides. The refusal comes
  // before any request, as the empty record below shows.
  EXPECT_EQ(outcome([&] { client->do_method_single("bob", "tid-1", AuthMethod::email, {"push"}); }),
            "ZolmarAuthenticationMethodNotAllowedException: Zolmar: User bob is not able to "
            "perform 2FA. Auth method email not allowed.");
  EXPECT_TRUE(requested_methods().empty());

  // Has no use limit, so it would answer a second attempt too. The single recorded push shows that
  // the error went straight to the caller, although email was allowed as well.
  sim_->add_rule({{"endpoint", "methodSSH"}, {"exception", "SendPushException"}});
  EXPECT_EQ(outcome([&] {
              client->do_method_single("bob", "tid-1", AuthMethod::push, {"push", "email"});
            }),
            "ZolmarApiException: Unable to send a push notification. Probably no app was "
            "configured by the user.");
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"push"}));
}

TEST_F(ZolmarClientTest, ArgumentChecksComeBeforeAnyCall) {
  auto client = make_client();
  // Method names are matched exactly: "PUSH" is refused just like the unknown "sms", and the
  // message repeats the name as it was given.
  EXPECT_EQ(outcome([&] { client->do_method("tid-1", "sms"); }),
            "ZolmarUnsupportedAuthenticationMethodException: Unsupported authentication method: "
            "sms. Available methods: push, email, totp");
  EXPECT_EQ(outcome([&] { client->do_method("tid-1", "PUSH"); }),
            "ZolmarUnsupportedAuthenticationMethodException: Unsupported authentication method: "
            "PUSH. Available methods: push, email, totp");
  EXPECT_EQ(outcome([&] { client->verify(""); }), "ValueError: Tid not specified!");
  EXPECT_EQ(outcome([&] { client->credentials(""); }), "ValueError: Access token not specified!");
  // Wrong arguments must fail locally. An empty record proves that neither the method check nor
  // the two empty-string checks came after a request had gone out.
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(ZolmarClientTest, ServerSettingsGiveTokenSecretMethodsAndLogPrefix) {
  ServerConfig server;
  server.name = "Server 2 \"standard\" (127.0.0.1:1812)";
  server.zolmar_token = "tok";
  server.zolmar_secret = "s3cret-key";
  // The reverse of the order used in the other tests, so the email request below can only come
  // from these settings and not from a push-first default.
  server.auth_methods = {AuthMethod::email, AuthMethod::push};
  BlockingClient client(http_options(""), sim_->base_url(), server);
  auto [tid, methods] = client.do_init(std::nullopt, "bob", "abc");
  client.do_method_config_order("bob", tid, methods);
  EXPECT_EQ(requested_methods(), (std::vector<std::string>{"email"}));
  // Shows that the secret from the ServerConfig was used for signing, as the simulator compares
  // against its own copy.
  for (const auto& call : sim_->requests())
    EXPECT_TRUE(call["signature_ok"]);
  auto lines = LogLines::instance().containing("Invalid client's IP address found: abc.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(server.name), std::string::npos) << lines[0];
}

TEST_F(ZolmarClientTest, UnreachableServiceIsAConnectionFailure) {
  // Built by hand because make_client points at the simulator, whereas this client needs a port
  // with no listener.
  BlockingClient client(http_options(""),
                        "http://127.0.0.1:" + std::to_string(testing::unused_tcp_port()),
                        "s3cret-key", "tok", std::vector{AuthMethod::push});
  std::string got = outcome([&] { client.do_init(std::nullopt, "bob", ""); });
  const std::string prefix = "ConnectionError: Unable to contact Zolmar server. ";
  // The text after the prefix comes from the HTTP client and may vary by system, so the test pins
  // the prefix and merely requires that something follows it.
  EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  EXPECT_GT(got.size(), prefix.size()) << "the HTTP client's description is missing";
}

// A plain TEST with its own HTTPS simulator, as the suite's shared one speaks plain HTTP.
// SetUpTestSuite does not run for it, so it has to start the log capture itself.
TEST(ZolmarClientHttpsTest, VerifiesTheServiceCertificate) {
  LogLines::instance();
  testing::ZolmarSimOptions options;
  options.https = true;
  ZolmarSim sim(options);

  // Takes the CA bundle from the simulator, so the certificate verifies. This run shows that the
  // setup works, and so ties the failure of the second client to the missing CA.
  BlockingClient trusting(http_options(sim.test_ca_bundle()), sim.base_url(), sim.options().secret,
                          "tok", std::vector{AuthMethod::push});
  auto [tid, methods] = trusting.do_init(std::nullopt, "bob", "");
  trusting.do_method_config_order("bob", tid, methods);
  EXPECT_FALSE(trusting.verify(tid).empty());

  // Without the test CA the certificate is unknown: no call reaches the service.
  BlockingClient by_default(http_options(""), sim.base_url(), sim.options().secret, "tok",
                            std::vector{AuthMethod::push});
  std::string got = outcome([&] { by_default.do_init(std::nullopt, "bob", ""); });
  EXPECT_EQ(got.rfind("ConnectionError: Zolmar request failed (TLS identity). ", 0), 0u) << got;
  EXPECT_NE(got.find("certificate"), std::string::npos) << got;
  // The three are init, methodSSH and verifySSH from the trusting client. A fourth would mean that
  // the second client had sent its signed body before checking whom it was talking to.
  EXPECT_EQ(sim.requests().size(), 3u);
}

}  // namespace
}  // namespace zolmar
