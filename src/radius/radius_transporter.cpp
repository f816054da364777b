/*
 * Builds, logs, sends and records the answer to one request. The setters and note methods collect
 * state first; a send method then builds the reply and passes it to send_response(), which counts
 * it, gives it to the transport and writes the login record last. That state is read during the
 * send call, so whatever is set or noted later is missing from the answer and its record.
 */
#include "radius/radius_transporter.hpp"

#include <algorithm>

#include "platform/named_error.hpp"
#include "platform/radius/packet_codec.hpp"
#include "radius/log_packet.hpp"

namespace zolmar {

namespace radius = platform::radius;

namespace {

// The longest value one attribute can carry.
constexpr std::size_t MAX_VALUE_SIZE = 253;

// Prompt (RFC 2869 section 5.10) value 1, Echo.
constexpr const char PROMPT_ECHO[] = "\x00\x00\x00\x01";

// A message longer than one Reply-Message holds goes into several, cut at
// UTF-8 character boundaries; clients show them in order as one text.
std::vector<std::string_view> split_message(std::string_view msg) {
  std::vector<std::string_view> parts;
  // A message of exactly 253 bytes stays whole, and an empty one gives a single empty part.
  while (msg.size() > MAX_VALUE_SIZE) {
    // The cut is the index of the next part's first byte, which exists because the message is
    // longer than 253. If a two-byte character occupies bytes 252 and 253, the cut moves back to
    // 252 and the character opens the next part.
    std::size_t cut = MAX_VALUE_SIZE;
    // Step back over continuation octets (10xxxxxx) to a character start.
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80)
      --cut;
    // Reached only when bytes 1 to 253 are all continuation octets, which is not valid UTF-8. A
    // cut at 0 would remove nothing and the loop would never end, so the part is cut at full size.
    if (cut == 0)
      cut = MAX_VALUE_SIZE;
    parts.push_back(msg.substr(0, cut));
    msg.remove_prefix(cut);
  }
  parts.push_back(msg);
  return parts;
}

}  // namespace

RadiusTransporter::RadiusTransporter(std::uint64_t identifier, RadiusRequest request,
                                     std::shared_ptr<ReplyTransport> transport,
                                     const std::string& radius_class_attr,
                                     std::shared_ptr<ServerMetrics> metrics, bool reply_messages,
                                     AnswerRecording recording)
    : identifier_(identifier),
      request_(std::move(request)),
      transport_(std::move(transport)),
      metrics_(std::move(metrics)),
      reply_messages_(reply_messages),
      recording_(std::move(recording)),
      arrived_(std::chrono::steady_clock::now()) {
  // Stored like any other accept attribute, so a later set_accept_attr() for Class replaces this
  // value instead of adding a second one.
  if (!radius_class_attr.empty()) {
    accept_attrs_.emplace_back(
        "Class", Values{radius::AttributeValue(radius::AttributeType::octets, radius_class_attr)});
  }
}

// Replaces the whole value list of a name already set, which keeps its place; a new name goes to
// the end. Replies thus get the attributes in the order in which their names were first set.
void RadiusTransporter::set_accept_attr(const std::string& name, Values values) {
  auto it = std::find_if(accept_attrs_.begin(), accept_attrs_.end(),
                         [&](const auto& entry) { return entry.first == name; });
  if (it != accept_attrs_.end()) {
    it->second = std::move(values);
  } else {
    accept_attrs_.emplace_back(name, std::move(values));
  }
}

void RadiusTransporter::note_email(const UserEmail& email) {
  // A source that found no address may give an empty one: none was learnt.
  if (email && !email->empty())
    email_ = *email;
}

void RadiusTransporter::note_second_factor(std::optional<AuthMethod> method,
                                           const std::string& transaction) {
  // The method is overwritten on every call, even with nothing, while an empty transaction leaves
  // the one noted before.
  method_ = method;
  if (!transaction.empty())
    transaction_ = transaction;
}

void RadiusTransporter::record(std::uint8_t code, AnswerReason why) const {
  const auto result = answer_result(code);
  // Without a record store, or for a code that answer_result() maps to no result, nothing is
  // written.
  if (!recording_.records || !result)
    return;
  AuthRecord record;
  record.result = *result;
  record.time = std::chrono::system_clock::now();
  record.server = recording_.server_number;
  record.mode = recording_.mode;
  record.client = request_.source().host;
  if (!request_.source().client_name.empty())
    record.client_name = request_.source().client_name;
  record.user = request_.username().value_or("");
  record.end_user_ip = request_.end_user_address();
  record.email = email_;
  record.reason = why;
  record.source = source_;
  record.method = method_;
  record.transaction = transaction_;
  // Measured from construction on the steady clock, so setting the system clock can't distort it;
  // the record's time above is wall-clock time. Fractions are cut off: 1.9 ms is recorded as 1.
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - arrived_)
                           .count();
  recording_.records->write(record);
}

radius::Packet RadiusTransporter::create_response_packet(std::uint8_t code, std::string_view msg,
                                                         const AcceptAttrs& attrs) const {
  radius::Packet reply = radius::create_reply(request_.packet(), code);
  for (const auto& [name, values] : attrs) {
    // An attribute that create_reply() already put in wins. The check runs once per name, before
    // its values are added, so a name with several values gets them all.
    if (reply.contains(name))
      continue;
    for (const auto& value : values)
      reply.add(name, value);
  }
  if (!msg.empty()) {
    // The message takes the place of a Reply-Message from the attributes instead of following it.
    reply.remove("Reply-Message");
    for (auto part : split_message(msg))
      reply.add("Reply-Message", part);
  }
  // RADIUS wants the request's Proxy-State values returned unchanged and in order, whatever the
  // reply's code; proxies on the way back rely on them.
  for (const auto& proxy_state : request_.values("Proxy-State")) {
    reply.add("Proxy-State", proxy_state);
  }
  return reply;
}

void RadiusTransporter::send_accept_response(AnswerReason why) {
  // Only this answer gets the collected accept attributes; challenges and rejects pass lists of
  // their own.
  send_response(create_response_packet(radius::ACCESS_ACCEPT, {}, accept_attrs_), why);
}

void RadiusTransporter::send_challenge_response(std::string_view prompt, std::string_view state) {
  AcceptAttrs attrs;
  // A RADIUS client repeats the State in its next Access-Request, which ties the user's response
  // to this challenge.
  if (!state.empty()) {
    attrs.emplace_back(
        "State", Values{radius::AttributeValue(radius::AttributeType::octets, std::string(state))});
  }
  if (!prompt.empty()) {
    // The length is given because the value begins with a zero byte: built from the pointer alone,
    // the string would be empty.
    attrs.emplace_back("Prompt", Values{radius::AttributeValue(radius::AttributeType::integer,
                                                               std::string(PROMPT_ECHO, 4))});
  }
  send_response(create_response_packet(radius::ACCESS_CHALLENGE, prompt, attrs),
                AnswerReason::challenge_sent);
}

void RadiusTransporter::send_reject_response(AnswerReason why) {
  // The condition reads as (reply_messages_ or always_sent) before the choice. With messages off,
  // other reasons send no text, but the reason itself still goes to the metrics and the record.
  const std::string_view msg = reply_messages_ || always_sent(why) ? reject_message(why) : "";
  send_response(create_response_packet(radius::ACCESS_REJECT, msg, {}), why);
}

void RadiusTransporter::send_response(radius::Packet reply, AnswerReason why) {
  const auto& source = request_.source();
  answer_reason_ = why;
  metrics_->answered(reply.code(), why);
  // Copied now because the packet is moved into the encoder below, while record() needs the code
  // afterwards.
  const std::uint8_t code = reply.code();
  log_packet(log_,
             "Sending response packet (" + std::to_string(identifier_) + ") to " + source.label(),
             reply);
  // The transport gets a function that encodes, not the bytes. It owns the packet and its own
  // copies of the logger and number, so it doesn't depend on this object when it runs. A failed
  // encoding is logged and yields an empty string instead of throwing into the transport.
  transport_->send(
      [reply = std::move(reply), log = log_, id = identifier_]() -> std::string {
        try {
          // Every reply carries a Message-Authenticator as its first attribute.
          return radius::encode_reply(reply, true);
        } catch (const std::exception& error) {
          log.error_flat("Cannot encode response packet (" + std::to_string(id) +
                         "): " + platform::kind_name(error) + ": " + error.what());
          return {};
        }
      },
      source.host, source.port);
  try {
    record(code, why);
  } catch (...) {
    // The answer is out; a record that cannot be made is no reason to stop.
    log_.error_flat("Cannot write the login record of request (" + std::to_string(identifier_) +
                    "): " + platform::current_kind_name() + ": " + platform::current_message());
  }
}

}  // namespace zolmar
