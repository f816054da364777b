/*
 * Exercises both halves of a Status-Server probe: the datagram that is sent and the verdict on
 * what comes back. The exchange is built with a fixed identifier and authenticator, so a matching
 * request packet can be made beside it and real replies encoded against that. Those replies are
 * then altered one property at a time, and each alteration has to lead to its own verdict.
 */
#include "check/status_server_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/radius/packet_codec.hpp"

namespace zolmar {
namespace {

namespace radius = platform::radius;
using Verdict = StatusServerExchange::Verdict;

const radius::Dictionary& dictionary() {
  // The dictionary is read from the source tree on the first call only; being static, it outlives
  // every packet and exchange that is given the reference.
  static const auto loaded = radius::Dictionary::load(ZOLMAR_SOURCE_DIR "/resources/dictionary");
  return loaded;
}

// A fixed authenticator in place of a random one lets two objects share the same request
// authenticator.
radius::Authenticator filled(std::uint8_t value) {
  radius::Authenticator authenticator;
  authenticator.fill(value);
  return authenticator;
}

TEST(StatusServerExchangeTest, RequestIsASignedStatusServer) {
  const StatusServerExchange exchange(dictionary(), "upstream-secret", 42, filled(7));
  const std::string datagram = exchange.request();
  // Octets 0 and 1 are read next, so a datagram that is too short must end the test here.
  ASSERT_GE(datagram.size(), radius::HEADER_SIZE);
  EXPECT_EQ(static_cast<std::uint8_t>(datagram[0]), radius::STATUS_SERVER);
  EXPECT_EQ(static_cast<std::uint8_t>(datagram[1]), 42);
  // A server discards a Status-Server that is not signed with its secret.
  EXPECT_EQ(radius::check_message_authenticator(datagram, "upstream-secret"),
            radius::MessageAuthenticatorCheck::valid);
  EXPECT_EQ(radius::check_message_authenticator(datagram, "other-secret"),
            radius::MessageAuthenticatorCheck::invalid);
  EXPECT_EQ(datagram.find("upstream-secret"), std::string::npos);
}

// Replies built as a server would build them, then changed the way a wrong
// secret, another exchange or a non-conforming server changes them.
TEST(StatusServerExchangeTest, JudgesWhatComesBack) {
  const std::string secret = "upstream-secret";
  // Identifier, authenticator and secret must equal those of the exchange below. A RADIUS response
  // authenticator is computed over the request's authenticator, so replies to any other request
  // would fail for the wrong reason.
  const radius::Packet request(dictionary(), radius::STATUS_SERVER, 42, filled(7), secret);
  const StatusServerExchange exchange(dictionary(), secret, 42, filled(7));
  const auto reply = [&](std::uint8_t code, bool signed_reply,
                         const std::string& server_secret = "upstream-secret") {
    radius::Packet answer = radius::create_reply(request, code);
    // Only the answer gets the server's secret; the request keeps the proper one for the other
    // cases.
    answer.set_secret(server_secret);
    return radius::encode_reply(answer, signed_reply);
  };
  struct Case {
    const char* name;
    std::string datagram;
    Verdict expected;
  };
  std::string other_identifier = reply(radius::ACCESS_ACCEPT, true);
  // Octet 1 is the identifier. The change also spoils the signature, yet not_ours is expected, so
  // the identifier has to be judged before the secret.
  other_identifier[1] = 43;
  std::string tampered = reply(radius::ACCESS_ACCEPT, true);
  // Flipping one bit of the last octet leaves code, identifier and length intact, so only the
  // cryptographic check can notice it.
  tampered[tampered.size() - 1] ^= 1;
  std::string longer = reply(radius::ACCESS_ACCEPT, true);
  // Octet 3 is the low half of the two-octet length field, which now claims one octet more than is
  // there. This works only while the reply is shorter than 255 octets.
  longer[3] = static_cast<char>(longer.size() + 1);
  // An unsigned answer gives wrong_secret with another secret but unsigned_answer with the right
  // one, so the response authenticator counts before the missing attribute does. The cut at 19
  // octets is one short of the 20-octet RADIUS header.
  const std::vector<Case> cases = {
      {"signed Access-Accept", reply(radius::ACCESS_ACCEPT, true), Verdict::alive},
      {"trailing octets beyond the length", reply(radius::ACCESS_ACCEPT, true) + "xx",
       Verdict::alive},
      {"answer signed with another secret", reply(radius::ACCESS_ACCEPT, true, "other-secret"),
       Verdict::wrong_secret},
      {"unsigned answer with another secret", reply(radius::ACCESS_ACCEPT, false, "other-secret"),
       Verdict::wrong_secret},
      {"changed on the way", tampered, Verdict::wrong_secret},
      {"Access-Accept without Message-Authenticator", reply(radius::ACCESS_ACCEPT, false),
       Verdict::unsigned_answer},
      {"Access-Reject", reply(radius::ACCESS_REJECT, true), Verdict::unexpected_code},
      {"another identifier", other_identifier, Verdict::not_ours},
      {"shorter than a header", reply(radius::ACCESS_ACCEPT, true).substr(0, 19),
       Verdict::not_ours},
      {"length beyond the datagram", longer, Verdict::not_ours},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange.judge(c.datagram), c.expected) << c.name;
}

}  // namespace
}  // namespace zolmar
