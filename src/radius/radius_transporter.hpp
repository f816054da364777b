#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/auth_records.hpp"
#include "common/answer_reason.hpp"
#include "common/auth_method.hpp"
#include "common/server_mode.hpp"
#include "common/user_email.hpp"
#include "logging/logger.hpp"
#include "metrics/server_metrics.hpp"
#include "platform/radius/packet.hpp"
#include "radius/radius_request.hpp"
#include "radius/reply_transport.hpp"

namespace zolmar {

// Where a server's answers are recorded, and what the records say of the
// server. Without `records` nothing is recorded.
struct AnswerRecording {
  std::shared_ptr<AuthRecords> records = nullptr;
  // 1-based, in file order.
  std::size_t server_number = 0;
  ServerMode mode = ServerMode::standard;
};

// The only way to answer one request. Builds Access-Accept, -Challenge and
// -Reject replies by fixed rules and sends them to the request's source. An
// Access-Accept carries no Reply-Message of ours (one an upstream server
// sent, set as an accept attribute, is passed on); an Access-Reject carries
// the text of its reason unless the server turned REPLY_MESSAGES off.
// Every answer carries the reason it was decided for; the answers counter
// reads it, and so does the login record each answer gets: what the record
// says beyond the request and the answer, the handlers note on the way
// (note_source, note_email, note_second_factor). Used on the loop thread
// only; every send produces a datagram.
class RadiusTransporter {
 public:
  using Values = std::vector<platform::radius::AttributeValue>;
  // Attributes put into every Access-Accept, in order.
  using AcceptAttrs = std::vector<std::pair<std::string, Values>>;

  RadiusTransporter(std::uint64_t identifier, RadiusRequest request,
                    std::shared_ptr<ReplyTransport> transport, const std::string& radius_class_attr,
                    std::shared_ptr<ServerMetrics> metrics = ServerMetrics::detached(),
                    bool reply_messages = true, AnswerRecording recording = {});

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

  // For the login record: the auth-source section that judged the first
  // factor, the user's e-mail when one was learnt, and the second factor
  // that ran (its method when one was asked for, the service's
  // transaction ID when one was given).
  void note_source(const std::string& section) { source_ = section; }
  void note_email(const UserEmail& email);
  void note_second_factor(std::optional<AuthMethod> method, const std::string& transaction);

  // The reason of the last answer sent, if any.
  std::optional<AnswerReason> answer_reason() const { return answer_reason_; }

 private:
  void record(std::uint8_t code, AnswerReason why) const;
  platform::radius::Packet create_response_packet(std::uint8_t code, std::string_view msg,
                                                  const AcceptAttrs& attrs) const;

  std::uint64_t identifier_;
  const RadiusRequest request_;
  std::shared_ptr<ReplyTransport> transport_;
  AcceptAttrs accept_attrs_;
  std::shared_ptr<ServerMetrics> metrics_;
  const bool reply_messages_;
  std::optional<AnswerReason> answer_reason_;
  const AnswerRecording recording_;
  const std::chrono::steady_clock::time_point arrived_;
  std::optional<std::string> source_;
  std::optional<std::string> email_;
  std::optional<AuthMethod> method_;
  std::optional<std::string> transaction_;
  Logger log_{"zolmar.src.radius_transporter"};
};

}  // namespace zolmar
