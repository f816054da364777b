#pragma once

#include <optional>
#include <utility>

#include "common/answer_reason.hpp"
#include "common/primary_refusal.hpp"
#include "common/user_email.hpp"
#include "platform/radius/packet.hpp"
#include "radius/radius_transporter.hpp"

namespace zolmar {

// What a primary source concluded about one request. The handler answers
// from it: an accepted user goes on to the second factor, anything else is
// answered at once, and only a forwarded request brings a reply of its own.
struct SourceAnswer {
  enum class Verdict {
    // The password is right, or the upstream server accepted the request.
    accepted,
    // The password is wrong, or the upstream server rejected the request.
    rejected,
    // The upstream server asked for more (an Access-Challenge): no verdict
    // yet, its answer comes as a request of its own.
    undecided,
  };

  static SourceAnswer accept(UserEmail email, RadiusTransporter::AcceptAttrs accept_attrs = {}) {
    return {Verdict::accepted, std::move(email), std::move(accept_attrs), std::nullopt};
  }
  // A refusal of our own judging: the handler answers Access-Reject for it.
  static SourceAnswer reject(PrimaryRefusal refusal) {
    return {Verdict::rejected, std::nullopt, {}, std::nullopt, answer_reason(refusal), refusal};
  }
  // The upstream server's refusal of a forwarded request, relayed as it is.
  static SourceAnswer reject(platform::radius::Packet reply) {
    return {Verdict::rejected, std::nullopt, {}, std::move(reply), AnswerReason::forwarded, {}};
  }
  static SourceAnswer challenge(platform::radius::Packet reply) {
    return {Verdict::undecided, std::nullopt, {}, std::move(reply), AnswerReason::forwarded, {}};
  }

  Verdict verdict;
  // The user's e-mail, when accepted.
  UserEmail email;
  // Attributes of an upstream Access-Accept that go into our own.
  RadiusTransporter::AcceptAttrs accept_attrs;
  std::optional<platform::radius::Packet> reply;
  // Why a request that does not go on is answered as it is; an accepted
  // user's answer is the second factor's to give.
  AnswerReason reason = AnswerReason::forwarded;
  // The refusal, when the verdict is ours and not an upstream server's.
  std::optional<PrimaryRefusal> refusal = std::nullopt;
};

}  // namespace zolmar
