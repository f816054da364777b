#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/answer_reason.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "platform/radius/packet.hpp"
#include "radius/radius_request.hpp"
#include "radius/reply_transport.hpp"

namespace zolmar {

// The only way to answer one request. Builds Access-Accept, -Challenge and
// -Reject replies by fixed rules and sends them to the request's source. An
// Access-Accept carries no Reply-Message of ours (one an upstream server
// sent, set as an accept attribute, is passed on); an Access-Reject carries
// the text of its reason unless the server turned REPLY_MESSAGES off.
// Every answer carries the reason it was decided for; the answers counter
// reads it. Used on the loop thread only; every send produces a datagram.
class RadiusTransporter {
 public:
  using Values = std::vector<platform::radius::AttributeValue>;
  // Attributes put into every Access-Accept, in order.
  using AcceptAttrs = std::vector<std::pair<std::string, Values>>;

  RadiusTransporter(std::uint64_t identifier, RadiusRequest request,
                    std::shared_ptr<ReplyTransport> transport, const std::string& radius_class_attr,
                    std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                    bool reply_messages = true);

  std::uint64_t identifier() const { return identifier_; }
  const RadiusRequest& request() const { return request_; }
  const AcceptAttrs& accept_attrs() const { return accept_attrs_; }

  // Sets the values of an accept attribute; a name already present keeps its
  // place and loses its old values.
  void set_accept_attr(const std::string& name, Values values);

  void send_accept_response(AnswerReason why);
  // A non-empty `prompt` goes out as the Reply-Message, with a Prompt of
  // Echo: clients show it as the question and the answer as it is typed.
  // Its reason is always challenge_sent.
  void send_challenge_response(std::string_view prompt = {}, std::string_view state = {});
  void send_reject_response(AnswerReason why);
  // Sends any reply packet (an upstream reply being relayed, for instance).
  void send_response(platform::radius::Packet reply, AnswerReason why);

  // The reason of the last answer sent, if any.
  std::optional<AnswerReason> answer_reason() const { return answer_reason_; }

 private:
  platform::radius::Packet create_response_packet(std::uint8_t code, std::string_view msg,
                                                  const AcceptAttrs& attrs) const;

  std::uint64_t identifier_;
  const RadiusRequest request_;
  std::shared_ptr<ReplyTransport> transport_;
  AcceptAttrs accept_attrs_;
  std::shared_ptr<ServerMetrics> metrics_;
  const bool reply_messages_;
  std::optional<AnswerReason> answer_reason_;
  Logger log_{"zolmar.src.radius_transporter"};
};

}  // namespace zolmar
