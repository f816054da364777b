/*
 * Checks the pieces of a Zolmar call that can be tested without a service: the body signature, the
 * header list that carries it, the reading of an answer body, and the texts and kinds of the
 * resulting errors. Request::sign is first tied to a published vector and then serves as the
 * reference for the header test. The remaining tests feed made-up answers or transport errors
 * straight into the mapping functions and compare what comes out. No request is sent anywhere in
 * these tests.
 */
#include "second_factor/request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "second_factor/service_answer.hpp"
#include "second_factor/zolmar_exceptions.hpp"

namespace zolmar {
namespace {

TEST(RequestSignTest, IsLowerCaseHexHmacSha256OfTheBodyBytes) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Request::sign("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Any change of a byte of the body changes the signature.
  EXPECT_NE(Request::sign("Jefe", "what do ya want for nothing!"),
            Request::sign("Jefe", "what do ya want for nothing?"));
}

TEST(RequestHeadersTest, CarryTheSignatureOfTheGivenBodyAfterAcceptAndContentType) {
  boost::asio::io_context io;
  // The client is here because Request takes one. io is never run, so no connection to port 1 is
  // attempted; get_headers just builds the list.
  platform::http::AsyncHttpClient http(io.get_executor());
  Request request("http://127.0.0.1:1/api/transaction/init", "Jefe", http);
  auto headers = request.get_headers("what do ya want for nothing?");
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0],
            std::make_pair(std::string("Accept"),
                           std::string("application/json, text/javascript, */*; q=0.01")));
  EXPECT_EQ(headers[1],
            std::make_pair(std::string("Content-Type"), std::string("application/json")));
  EXPECT_EQ(headers[2].first, "X-Zolmar-Signature");
  EXPECT_EQ(headers[2].second, Request::sign("Jefe", "what do ya want for nothing?"));
}

TEST(RequestAnswerTest, AnAnswerTheJsonReaderCannotTakeIsADecodingError) {
  const char* bodies[] = {
      "",
      "<html><body>Bad Gateway</body></html>",
      R"({"status": "OK", "result": {)",
      // Valid JSON syntax, but a number beyond a double: the reader throws
      // out_of_range instead of parse_error for it.
      R"({"status": "OK", "result": {"timeout": 1e400}})",
  };
  // The status passed is 200 for each body, so the error comes from the body alone and not from
  // the HTTP status.
  for (const char* body : bodies) {
    EXPECT_THROW(interpret_service_answer(200, body), JsonDecodeError) << body;
  }
}

// A call that got no answer keeps the transport's reason: the coordinator
// decides on it whether the fail mode applies.
TEST(RequestConnectionFailureTest, KeepsTheTransportReason) {
  using platform::TransportFailure;
  struct Case {
    TransportFailure reason;
    bool timed_out;
    const char* message;
  };
  // The first two rows share a reason and differ in timed_out: a timeout replaces the whole
  // message and drops "boom", yet reason() must still be unreachable.
  const Case cases[] = {
      {TransportFailure::unreachable, true, "Zolmar request timed out."},
      {TransportFailure::unreachable, false, "Unable to contact Zolmar server. boom"},
      {TransportFailure::tls_identity, false, "Zolmar request failed (TLS identity). boom"},
      {TransportFailure::local_resource, false, "Zolmar request failed (local resource). boom"},
      {TransportFailure::answer_too_large, false, "Zolmar request failed (answer too large). boom"},
      {TransportFailure::protocol, false, "Zolmar request failed (protocol). boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::to_string(c.reason)));
    auto error = Request::connection_failure(
        platform::http::HttpTransportError(c.reason, c.timed_out, "boom"));
    EXPECT_EQ(error.reason(), c.reason);
    EXPECT_STREQ(error.what(), c.message);
    // The kind is the same for each reason, so callers that tell failures apart need reason().
    EXPECT_EQ(error.kind(), "ConnectionError");
  }
}

TEST(ZolmarExceptionTest, MessageWithClassNameUsesTheFixedKindName) {
  EXPECT_EQ(ZolmarUserDeniedException().message_with_class_name(),
            "ZolmarUserDeniedException: Access denied.");
  EXPECT_EQ(ZolmarUnsupportedAuthenticationMethodException("sms").message_with_class_name(),
            "ZolmarUnsupportedAuthenticationMethodException: Unsupported authentication method: "
            "sms. Available methods: push, email, totp");
}

}  // namespace
}  // namespace zolmar
