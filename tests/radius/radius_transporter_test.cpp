/*
 * Checks the replies RadiusTransporter builds by decoding the datagrams it sends, and how
 * RadiusRequest reads a request. Typically a request goes through make into a transporter, a send
 * call leaves a datagram in transport_, and only_reply verifies it against the same request and
 * decodes it. only_reply expects a single datagram, so a test with several cases replaces
 * transport_ between them, before it makes the next transporter. The record test instead gives the
 * transporter an AnswerRecording and inspects the JSON lines that reach a destination.
 */
#include "radius/radius_transporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/metrics/registry.hpp"
#include "radius/radius_test_support.hpp"
#include "support/log_capture.hpp"

namespace zolmar {
namespace {

namespace radius = platform::radius;
using testing::access_request;
using testing::RecordingTransport;
using testing::test_dictionary;

// access_request hides the password with it, and only_reply verifies and decodes with it. The
// record test also searches its output for it.
constexpr const char* SECRET = "s3cret";

// The raw bytes stay beside the decoded packet so that a test can look at an offset on the wire.
// The header takes 20 octets (code 1, identifier 1, length 2, authenticator 16), which makes
// datagram[20] the type of the first attribute.
struct Reply {
  radius::Packet packet;
  std::string datagram;
};

// The log capture is one instance shared by the whole process, so it is cleared before each test;
// otherwise a count of matching lines would include those of earlier tests.
class TransporterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::LogCapture::instance().clear(); }

  // The packet is taken by value: a test that passes a named request keeps its own copy, whose
  // authenticator only_reply needs later. The empty last argument of RadiusRequest means that no
  // attribute is read for the end user's address.
  RadiusTransporter make(radius::Packet request, const std::string& class_attr = "") {
    return RadiusTransporter(42, RadiusRequest(std::move(request), {"10.0.0.5", 4000}, ""),
                             transport_, class_attr);
  }

  // Decodes the only datagram sent and checks both authenticators against
  // the request.
  Reply only_reply(const radius::Packet& request) {
    auto sent = transport_->sent();
    EXPECT_EQ(sent.size(), 1u);
    const auto& datagram = sent.back().datagram;
    EXPECT_EQ(sent.back().host, "10.0.0.5");
    EXPECT_EQ(sent.back().port, 4000);
    // The response authenticator is a hash over the reply, the request's authenticator and the
    // secret, so a reply made for another request fails here even if it decodes well.
    EXPECT_TRUE(radius::verify_response_authenticator(datagram, request.authenticator(), SECRET));
    // The Message-Authenticator is computed with the request's authenticator in the header's
    // place, which is why this check needs the request too.
    EXPECT_EQ(radius::check_message_authenticator(datagram, SECRET, request.authenticator()),
              radius::MessageAuthenticatorCheck::valid);
    return {radius::decode(datagram, SECRET, test_dictionary()), datagram};
  }

  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
};

// Returns the values as raw octets in packet order, so comparing the vectors checks count, order
// and content at once. An absent attribute gives an empty vector.
std::vector<std::string> octets_of(const radius::Packet& packet, std::string_view name) {
  std::vector<std::string> out;
  for (auto& value : packet.values(name))
    out.push_back(value.octets());
  return out;
}

TEST_F(TransporterTest, ClassGoesIntoAcceptsOnly) {
  auto request = access_request(SECRET, "alice", "pw");
  {
    auto transporter = make(request, "vpn-users");
    transporter.send_accept_response(AnswerReason::second_factor_confirmed);
    auto reply = only_reply(request);
    EXPECT_EQ(reply.packet.code(), radius::ACCESS_ACCEPT);
    EXPECT_EQ(octets_of(reply.packet, "Class"), std::vector<std::string>{"vpn-users"});
    EXPECT_FALSE(reply.packet.contains("Reply-Message"));
    // The Message-Authenticator is the first attribute on the wire.
    EXPECT_EQ(static_cast<unsigned char>(reply.datagram[20]), 80);
  }
  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // have different types and the braced list has no common element type.
  for (auto send :
       {+[](RadiusTransporter& t) { t.send_reject_response(AnswerReason::wrong_password); },
        +[](RadiusTransporter& t) { t.send_challenge_response("code?", "st"); }}) {
    transport_ = std::make_shared<RecordingTransport>();
    auto transporter = make(request, "vpn-users");
    send(transporter);
    EXPECT_FALSE(only_reply(request).packet.contains("Class"));
  }
  transport_ = std::make_shared<RecordingTransport>();
  // An empty class setting adds no attribute at all, even to an accept, rather than a Class of
  // zero length.
  auto without_class = make(request, "");
  without_class.send_accept_response(AnswerReason::bypassed);
  EXPECT_FALSE(only_reply(request).packet.contains("Class"));
}

TEST_F(TransporterTest, ProxyStateEchoedInOrderAfterOtherAttributes) {
  auto request = access_request(SECRET, "alice", "pw");
  request.add("Proxy-State", std::string("\x01\x02", 2));
  request.add("Proxy-State", std::string("second"));
  // The transporter works on a copy of the request, so the Proxy-State values have to be added
  // before this.
  auto transporter = make(request, "cls");
  // An upstream server's Reply-Message is passed on in the accept.
  transporter.set_accept_attr("Reply-Message",
                              {radius::AttributeValue(radius::AttributeType::string, "Welcome")});
  transporter.send_accept_response(AnswerReason::second_factor_confirmed);
  auto reply = only_reply(request);
  EXPECT_EQ(octets_of(reply.packet, "Proxy-State"),
            (std::vector<std::string>{std::string("\x01\x02", 2), "second"}));
  // Proxy-State as the last name shows that neither the configured Class nor the Reply-Message set
  // on the transporter was placed after the echoed values.
  auto names = reply.packet.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Proxy-State");
  EXPECT_EQ(octets_of(reply.packet, "Reply-Message"), std::vector<std::string>{"Welcome"});
}

TEST_F(TransporterTest, ChallengeCarriesStateOnlyWhenGiven) {
  auto request = access_request(SECRET, "alice", "pw");
  auto with_state = make(request);
  // The length is given because the value begins with a zero octet, where a conversion from a
  // plain literal would stop. Two escaped octets and the five letters of "state" make 7.
  with_state.send_challenge_response("", std::string("\x00\xffstate", 7));
  auto reply = only_reply(request);
  EXPECT_EQ(reply.packet.code(), radius::ACCESS_CHALLENGE);
  EXPECT_EQ(octets_of(reply.packet, "State"),
            std::vector<std::string>{std::string("\x00\xffstate", 7)});

  transport_ = std::make_shared<RecordingTransport>();
  auto without_state = make(request);
  without_state.send_challenge_response();
  EXPECT_FALSE(only_reply(request).packet.contains("State"));
}

// set_accept_attr works by name and keeps positions. The configured Class is entry 0 and
// Session-Timeout becomes entry 1; setting Class afterwards swaps the value in entry 0 for two
// values, so there are still two entries and Class is still first.
TEST_F(TransporterTest, UpstreamAcceptAttributesReplaceConfiguredClassInPlace) {
  auto request = access_request(SECRET, "alice", "pw");
  auto transporter = make(request, "configured");
  // An integer attribute is four octets, most significant first: 0x0e10 is 14 * 256 + 16 = 3600,
  // the number read back below. The length is explicit because the literal starts with zero
  // octets.
  transporter.set_accept_attr(
      "Session-Timeout",
      {radius::AttributeValue(radius::AttributeType::integer, std::string("\x00\x00\x0e\x10", 4))});
  transporter.set_accept_attr(
      "Class", {radius::AttributeValue(radius::AttributeType::octets, "upstream-1"),
                radius::AttributeValue(radius::AttributeType::octets, "upstream-2")});
  ASSERT_EQ(transporter.accept_attrs().size(), 2u);
  EXPECT_EQ(transporter.accept_attrs()[0].first, "Class");
  transporter.send_accept_response(AnswerReason::second_factor_confirmed);
  auto reply = only_reply(request);
  EXPECT_EQ(octets_of(reply.packet, "Class"),
            (std::vector<std::string>{"upstream-1", "upstream-2"}));
  EXPECT_EQ(reply.packet.values("Session-Timeout").at(0).number(), 3600u);
}

// An attribute's length octet also counts the type and length octets, which leaves 255 - 2 = 253
// for the value. The 400 octets here therefore need two attributes, and the first can hold at most
// 252 of them, or 126 letters, since a 253rd would cut a letter in half.
TEST_F(TransporterTest, LongMessageIsSplitAtCharacterBoundaries) {
  auto request = access_request(SECRET, "alice", "pw");
  std::string msg;
  for (int i = 0; i < 200; ++i)
    msg += "\xc3\xab";  // 400 octets of two-octet letters
  auto transporter = make(request);
  transporter.send_challenge_response(msg, "st");
  auto parts = octets_of(only_reply(request).packet, "Reply-Message");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_LE(parts[0].size(), 253u);
  // Each letter takes two octets, so an even size means that the cut fell between letters. The
  // comparison after it shows that no octet was lost or added.
  EXPECT_EQ(parts[0].size() % 2, 0u);
  EXPECT_EQ(parts[0] + parts[1], msg);
}

// The transporter does not hold back a second answer: both rejects go out, and each writes its own
// log line. A caller that must answer a request just once has to see to that itself.
TEST_F(TransporterTest, EverySendProducesADatagramAndADump) {
  auto request = access_request(SECRET, "alice", "pw");
  auto transporter = make(request);
  transporter.send_reject_response(AnswerReason::connection_terminated);
  transporter.send_reject_response(AnswerReason::wrong_password);
  ASSERT_EQ(transport_->sent().size(), 2u);
  auto first = radius::decode(transport_->sent()[0].datagram, SECRET, test_dictionary());
  EXPECT_EQ(octets_of(first, "Reply-Message"),
            std::vector<std::string>{"Connection with Zolmar was terminated. Try again later."});
  EXPECT_EQ(
      testing::LogCapture::instance().matching("Sending response packet (42) to 10.0.0.5").size(),
      2u);
}

// Every reason has its word (what the metrics and the login records print)
// and the Reply-Message of a reject given for it, from the short fixed set;
// with REPLY_MESSAGES off only the text that was always sent remains. The
// answers counter counts the reject under the reason's word.
TEST_F(TransporterTest, RejectsSayWhyUnlessTurnedOff) {
  // The word is both the result of to_string and the reason label on the counter. when_off marks a
  // text that is sent even with reply messages off, which holds for connection_terminated alone.
  struct Case {
    AnswerReason why;
    std::string word;
    std::string text;
    bool when_off;
  };
  // Also the text for reasons that belong to an accept or a challenge, such as bypassed or
  // challenge_sent, should a reject be given for one of them.
  const std::string failed = "Login failed.";
  const std::string unavailable = "Service unavailable, try again later.";
  // A reason added to the enum without a row here makes the size check below fail and ends the
  // test before the loop.
  const Case cases[] = {
      {AnswerReason::second_factor_confirmed, "second_factor_confirmed", failed, false},
      {AnswerReason::bypassed, "bypassed", failed, false},
      {AnswerReason::challenge_sent, "challenge_sent", failed, false},
      {AnswerReason::wrong_password, "wrong_password", failed, false},
      {AnswerReason::unknown_user, "unknown_user", failed, false},
      {AnswerReason::not_in_group, "not_in_group", failed, false},
      {AnswerReason::no_password, "no_password", failed, false},
      {AnswerReason::source_unreachable, "source_unreachable", unavailable, false},
      {AnswerReason::second_factor_denied, "second_factor_denied", "Second factor denied.", false},
      {AnswerReason::second_factor_timed_out, "second_factor_timed_out", "Second factor timed out.",
       false},
      {AnswerReason::code_rejected, "code_rejected", "Second factor denied.", false},
      {AnswerReason::service_unreachable, "service_unreachable", unavailable, false},
      {AnswerReason::service_failure, "service_failure", unavailable, false},
      {AnswerReason::limit_reached, "limit_reached", "Too many attempts, try again later.", false},
      {AnswerReason::blocked_after_answer, "blocked_after_answer",
       "Please wait a few seconds and try again.", false},
      {AnswerReason::invalid_state, "invalid_state", failed, false},
      {AnswerReason::store_unavailable, "store_unavailable", unavailable, false},
      {AnswerReason::forwarded, "forwarded", failed, false},
      {AnswerReason::connection_terminated, "connection_terminated",
       "Connection with Zolmar was terminated. Try again later.", true},
      {AnswerReason::internal_error, "internal_error", unavailable, false},
  };
  // Every member is in the table once.
  ASSERT_EQ(std::size(cases), EnumText<AnswerReason>::MEMBERS.size());
  auto request = access_request(SECRET, "alice", "pw");
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.why), c.word);
    for (bool reply_messages : {true, false}) {
      SCOPED_TRACE(c.word + (reply_messages ? " (on)" : " (off)"));
      transport_ = std::make_shared<RecordingTransport>();
      // A fresh registry for each run starts the counter at zero, so the exposition must show
      // exactly 1. With a shared one, the second pass for the same reason would show 2.
      auto registry = std::make_shared<platform::metrics::Registry>();
      // Built directly because make has no parameters for the metrics and the message switch.
      RadiusTransporter transporter(42, RadiusRequest(request, {"10.0.0.5", 4000}, ""), transport_,
                                    "", std::make_shared<ServerMetrics>(registry, "S"),
                                    reply_messages);
      transporter.send_reject_response(c.why);
      EXPECT_EQ(transporter.answer_reason(), c.why);
      const auto reply = only_reply(request);
      EXPECT_EQ(reply.packet.code(), radius::ACCESS_REJECT);
      // When no text is due the attribute must be missing altogether, not present with an empty
      // value.
      EXPECT_EQ(octets_of(reply.packet, "Reply-Message"), reply_messages || c.when_off
                                                              ? std::vector<std::string>{c.text}
                                                              : std::vector<std::string>{});
      EXPECT_THAT(registry->exposition(),
                  ::testing::HasSubstr("zolmarauthproxy_answers_total{server=\"S\",kind=\"reject\","
                                       "reason=\"" +
                                       c.word + "\"} 1\n"));
    }
  }
  transport_ = std::make_shared<RecordingTransport>();
  // The same reason has a text in the table above, but that text belongs to rejects; an accept
  // carries no Reply-Message unless one was set on the transporter.
  make(request, "cls").send_accept_response(AnswerReason::second_factor_confirmed);
  EXPECT_FALSE(only_reply(request).packet.contains("Reply-Message"));
}

// The prompt is the Reply-Message, and Prompt (RFC 2869) asks the client to
// show what the user types.
TEST_F(TransporterTest, ChallengePromptGoesWithPromptEcho) {
  auto request = access_request(SECRET, "alice", "pw");
  make(request).send_challenge_response("Enter a passcode or type push:", "st");
  const auto reply = only_reply(request);
  EXPECT_EQ(octets_of(reply.packet, "Reply-Message"),
            std::vector<std::string>{"Enter a passcode or type push:"});
  ASSERT_TRUE(reply.packet.contains("Prompt"));
  // Prompt is an enumerated integer, where 0 stands for no echo and 1 for echo.
  EXPECT_EQ(reply.packet.values("Prompt").at(0).number(), 1u);
  EXPECT_EQ(octets_of(reply.packet, "State"), std::vector<std::string>{"st"});
}

// Without the configured attribute, client_ip falls back to the address the packet came from,
// while end_user_address stays empty, so a caller can tell a stated address from an assumed one.
TEST(RadiusRequestTest, ReadsPasswordStateAndClientIp) {
  auto packet = access_request(SECRET, "alice", "correct horse");
  RadiusRequest plain(packet, {"192.0.2.1", 1000}, "Calling-Station-Id");
  EXPECT_EQ(plain.username(), "alice");
  EXPECT_EQ(plain.password(), "correct horse");
  EXPECT_FALSE(plain.state().has_value());
  EXPECT_EQ(plain.client_ip(), "192.0.2.1");
  EXPECT_EQ(plain.end_user_address(), std::nullopt);

  // The value is passed on as it stands, with the port still attached.
  packet.add("Calling-Station-Id", "10.1.1.1:5000");
  // An empty State still counts as present: state() then holds an empty string, whereas the
  // request above, which has no State, gives no value.
  packet.add("State", "");
  RadiusRequest with_attr(packet, {"192.0.2.1", 1000}, "Calling-Station-Id");
  EXPECT_EQ(with_attr.client_ip(), "10.1.1.1:5000");
  EXPECT_EQ(with_attr.end_user_address(), std::optional<std::string>("10.1.1.1:5000"));
  // Present in the packet but not the configured attribute: not read.
  EXPECT_EQ(RadiusRequest(packet, {"192.0.2.1", 1000}, "").end_user_address(), std::nullopt);
  EXPECT_EQ(with_attr.state(), std::optional<std::string>(""));

  // The builder leaves User-Password out here. A missing password reads as empty and is no error,
  // unlike the malformed one below.
  RadiusRequest no_password(access_request(SECRET, "bob", ""), {"192.0.2.1", 1}, "");
  EXPECT_EQ(no_password.password(), "");

  // With no password given, the malformed value added next is the only User-Password in the
  // packet. A hidden password is a whole number of 16-octet blocks, so 15 octets cannot be one.
  auto bad = access_request(SECRET, "carol", "");
  bad.add("User-Password", std::string(15, 'x'));  // not a multiple of 16
  EXPECT_THROW(RadiusRequest(bad, {"192.0.2.1", 1}, "").password(), radius::PacketError);
}

}  // namespace
}  // namespace zolmar

namespace zolmar {
namespace {

// Each line is parsed as it is written, so one that is not valid JSON throws at once instead of
// being stored.
struct RecordedLines : AuthRecordDestination {
  void write(AnswerResult, const std::string& line) override {
    lines.push_back(nlohmann::ordered_json::parse(line));
  }
  std::vector<nlohmann::ordered_json> lines;
};

// Each answer gets one record, with what the request says, what the handlers
// noted on the way and the answer; the password and the State never.
TEST(TransporterRecordTest, EachAnswerIsRecordedOnceWithWhatWasNoted) {
  auto lines = std::make_shared<RecordedLines>();
  auto records = std::make_shared<AuthRecords>(AuthRecordMetrics::detached());
  records->add_destination(lines);
  // These settings come back in the record as server 3 and mode "challenge".
  const AnswerRecording recording{
      .records = records, .server_number = 3, .mode = ServerMode::challenge};
  auto transport = std::make_shared<testing::RecordingTransport>();
  // All three transporters share one recording, so their records arrive in the order of the
  // answers: challenge, reject, accept.
  auto make = [&](radius::Packet request) {
    return RadiusTransporter(
        1, RadiusRequest(std::move(request), {"10.0.0.5", 4000}, "Calling-Station-Id"), transport,
        "", ServerMetrics::detached(), true, recording);
  };

  // The quote in the user name has to be escaped in the JSON line; left bare, it would end the
  // string early and the parse in RecordedLines would fail.
  auto with_address = testing::access_request(SECRET, "al\"ice", "pass-word-1");
  with_address.add("Calling-Station-Id", "198.51.100.7");
  {
    auto transporter = make(with_address);
    // The notes come before the answer, whose record picks them up.
    transporter.note_source("LDAP");
    transporter.note_email(std::string("alice@example.com"));
    transporter.send_challenge_response("Code?", "state-octets-9");
  }
  {
    auto transporter = make(testing::access_request(SECRET, "bob", "pass-word-2"));
    transporter.note_source("RADIUS_2");
    // An empty e-mail is none, and an empty transaction ID too.
    transporter.note_email(std::string());
    transporter.note_second_factor(AuthMethod::totp, "");
    transporter.send_reject_response(AnswerReason::code_rejected);
  }
  {
    // Neither a source nor an e-mail is noted here, so the source in this record must be null.
    auto transporter = make(testing::access_request(SECRET, "carol", "pass-word-3"));
    transporter.note_second_factor(AuthMethod::push, "tid-7");
    transporter.send_accept_response(AnswerReason::second_factor_confirmed);
  }

  ASSERT_EQ(lines->lines.size(), 3u);
  const auto& challenge = lines->lines[0];
  EXPECT_EQ(challenge["server"], 3);
  EXPECT_EQ(challenge["mode"], "challenge");
  EXPECT_EQ(challenge["client"], "10.0.0.5");
  EXPECT_EQ(challenge["user"], "al\"ice");
  EXPECT_EQ(challenge["end_user_ip"], "198.51.100.7");
  EXPECT_EQ(challenge["email"], "alice@example.com");
  EXPECT_EQ(challenge["result"], "challenge");
  EXPECT_EQ(challenge["reason"], "challenge_sent");
  EXPECT_EQ(challenge["source"], "LDAP");
  // A field with no value is expected as null, not left out: the const operator[] used here needs
  // the key to exist.
  EXPECT_TRUE(challenge["method"].is_null());
  EXPECT_TRUE(challenge["transaction"].is_null());
  // Only a lower bound can be checked, because the time taken depends on the machine.
  EXPECT_GE(challenge["duration_ms"].get<std::int64_t>(), 0);

  const auto& reject = lines->lines[1];
  EXPECT_EQ(reject["result"], "reject");
  EXPECT_EQ(reject["reason"], "code_rejected");
  EXPECT_EQ(reject["source"], "RADIUS_2");
  EXPECT_TRUE(reject["email"].is_null());
  // The client's address is known, yet it does not stand in for the end user's when the request
  // names none.
  EXPECT_TRUE(reject["end_user_ip"].is_null());
  EXPECT_EQ(reject["method"], "totp");
  EXPECT_TRUE(reject["transaction"].is_null());

  const auto& accept = lines->lines[2];
  EXPECT_EQ(accept["result"], "accept");
  EXPECT_EQ(accept["method"], "push");
  EXPECT_EQ(accept["transaction"], "tid-7");
  EXPECT_TRUE(accept["source"].is_null());

  // Searches the whole line and not chosen fields, so a secret that turns up anywhere in the
  // record is found. "pass-word" is the common start of the three passwords, and "state-octets"
  // that of the State sent with the challenge.
  for (const auto& line : lines->lines) {
    const std::string text = line.dump();
    for (const char* secret : {"pass-word", "state-octets", SECRET})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zolmar
