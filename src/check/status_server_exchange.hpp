#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/radius/dictionary.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar {

// One Status-Server request (RFC 5997) to an upstream RADIUS server and the
// judgement of what comes back. No I/O: the probe sends request() and hands
// every datagram it receives to judge().
class StatusServerExchange {
 public:
  enum class Verdict {
    // Not an answer to this request (too short, another identifier): keep
    // waiting.
    not_ours,
    // Access-Accept whose Response Authenticator and Message-Authenticator
    // verify: the server is alive and shares our secret.
    alive,
    // An answer to our identifier that does not verify with our secret.
    wrong_secret,
    // A verified Access-Accept without the Message-Authenticator the answer
    // must carry.
    unsigned_answer,
    // A verified answer of another code than Access-Accept.
    unexpected_code,
  };

  StatusServerExchange(const platform::radius::Dictionary& dictionary, std::string secret,
                       std::uint8_t identifier,
                       const platform::radius::Authenticator& authenticator);

  // The datagram, with its Message-Authenticator.
  std::string request() const;

  Verdict judge(std::string_view datagram) const;

 private:
  platform::radius::Packet request_;
};

}  // namespace zolmar
