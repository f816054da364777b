/*
 * Counts and times what one server does with its requests, in metric families held by the registry
 * passed in. The constructor registers the families, fixes the server label and creates the series
 * whose labels are known in advance; the event methods then pick a series and update it. Enum
 * values become label words through label() or to_string(), so series created up front and those
 * counted later must agree in words and label order. The table sizes are not pushed but read
 * through functions handed in by their owners.
 */
#include "metrics/server_metrics.hpp"

#include "common/connection_failure.hpp"
#include "platform/radius/packet.hpp"

namespace zolmar {

namespace metrics = platform::metrics;

namespace {

constexpr const char* PREFIX = "zolmarauthproxy_";

// For example, "answers_total" becomes "zolmarauthproxy_answers_total".
std::string name(const char* base) {
  return std::string(PREFIX) + base;
}

// The words become label values, so changing one starts a new series. The switch has no default,
// which lets a compiler warn about an enumerator without a word; the return after it is reached
// only by a value outside the four.
const char* label(DropReason reason) {
  switch (reason) {
    case DropReason::invalid_packet:
      return "invalid_packet";
    case DropReason::whitelist:
      return "whitelist";
    case DropReason::duplicate_in_progress:
      return "duplicate_in_progress";
    case DropReason::cap_reached:
      return "cap_reached";
  }
  return "unknown";
}

const char* label(PrimaryResult result) {
  switch (result) {
    case PrimaryResult::accepted:
      return "accepted";
    case PrimaryResult::rejected:
      return "rejected";
    case PrimaryResult::connection_failure:
      return "connection_failure";
  }
  return "unknown";
}

const char* label(SecondFactorResult result) {
  switch (result) {
    case SecondFactorResult::confirmed:
      return "confirmed";
    case SecondFactorResult::denied:
      return "denied";
    case SecondFactorResult::timed_out:
      return "timed_out";
    case SecondFactorResult::bypassed:
      return "bypassed";
    case SecondFactorResult::service_unreachable:
      return "service_unreachable";
    case SecondFactorResult::service_error:
      return "service_error";
    case SecondFactorResult::limit_reached:
      return "limit_reached";
  }
  return "unknown";
}

// The answers each reason can go with, shown from the first scrape.
constexpr AnswerReason ACCEPT_REASONS[] = {AnswerReason::second_factor_confirmed,
                                           AnswerReason::bypassed,
                                           AnswerReason::service_unreachable};
constexpr AnswerReason CHALLENGE_REASONS[] = {AnswerReason::challenge_sent,
                                              AnswerReason::forwarded};

// Written as an exclusion, so a new AnswerReason gets a reject series unless it is left out here.
// service_unreachable and forwarded are not left out: the first has a series under both accept and
// reject, the second under both challenge and reject.
bool rejects(AnswerReason reason) {
  return reason != AnswerReason::second_factor_confirmed && reason != AnswerReason::bypassed &&
         reason != AnswerReason::challenge_sent;
}

// A second factor waits for a person: seconds to minutes.
const std::vector<double> SECOND_FACTOR_BOUNDS{0.5, 1, 2.5, 5, 10, 20, 30, 60, 90, 120, 300};
// A call to the service: milliseconds to its ten-second limit.
const std::vector<double> SERVICE_CALL_BOUNDS{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

// registry_ is declared first and so is ready before the references taken from it; holding it also
// keeps the metrics they point to alive. Families whose only label is the server are narrowed to
// their single series here, so the event methods need no look-up for them. The others are kept as
// families, because their remaining labels are known only when the event happens.
ServerMetrics::ServerMetrics(std::shared_ptr<metrics::Registry> registry, std::string server_name)
    : registry_(std::move(registry)),
      server_(std::move(server_name)),
      received_(registry_
                    ->counter(name("requests_received_total"),
                              "Datagrams received by the server's listener.", {"server"})
                    .with({server_})),
      answers_(registry_->counter(name("answers_total"), "Answers sent, by kind and reason.",
                                  {"server", "kind", "reason"})),
      dropped_(registry_->counter(name("requests_dropped_total"),
                                  "Requests dropped without an answer, by reason.",
                                  {"server", "reason"})),
      duplicates_(registry_
                      ->counter(name("duplicates_answered_total"),
                                "Retransmitted requests answered again from the cache.", {"server"})
                      .with({server_})),
      primary_(registry_->counter(name("primary_outcomes_total"),
                                  "Password checks of the primary sources, by source and result.",
                                  {"server", "source", "result"})),
      second_factor_(registry_->counter(name("second_factor_outcomes_total"),
                                        "Second factors ended, by result.", {"server", "result"})),
      second_factor_seconds_(registry_
                                 ->histogram(name("second_factor_duration_seconds"),
                                             "Time from the start of a second factor to its end.",
                                             {"server"}, SECOND_FACTOR_BOUNDS)
                                 .with({server_})),
      service_call_seconds_(registry_->histogram(name("service_call_duration_seconds"),
                                                 "Time of each call to the second-factor service.",
                                                 {"server", "call"}, SERVICE_CALL_BOUNDS)),
      pending_(
          registry_->gauge(name("pending_authentications"), "Second factors under way.", {"server"})
              .with({server_})),
      challenge_states_(registry_
                            ->gauge(name("challenge_states"),
                                    "Live challenge States (mode challenge).", {"server"})
                            .with({server_})),
      events_connected_(registry_
                            ->gauge(name("events_connected"),
                                    "1 while the events connection to the service is open.",
                                    {"server"})
                            .with({server_})) {
  // Every kind, reason and result shows from the first scrape, at 0, so a
  // rate over them needs no series to appear first.
  for (auto reason : ACCEPT_REASONS)
    answers_.with({server_, "accept", std::string(to_string(reason))});
  for (auto reason : CHALLENGE_REASONS)
    answers_.with({server_, "challenge", std::string(to_string(reason))});
  // Walks the enum's own member table, so a new reason is picked up without a change here. The
  // word from the table has to equal what to_string() gives in answered(), or the count would go
  // to a second series.
  for (const auto& [reason, word] : EnumText<AnswerReason>::MEMBERS) {
    if (rejects(reason))
      answers_.with({server_, "reject", std::string(word)});
  }
  // Listed by hand: a new DropReason needs an entry here as well as in label(), or its series is
  // missing until the first drop. The same holds for the second-factor results below. Primary
  // sources and service calls get no series here, since their names arrive only with the events.
  for (auto reason : {DropReason::invalid_packet, DropReason::whitelist,
                      DropReason::duplicate_in_progress, DropReason::cap_reached})
    dropped_.with({server_, label(reason)});
  for (auto result :
       {SecondFactorResult::confirmed, SecondFactorResult::denied, SecondFactorResult::timed_out,
        SecondFactorResult::bypassed, SecondFactorResult::service_unreachable,
        SecondFactorResult::service_error, SecondFactorResult::limit_reached})
    second_factor_.with({server_, label(result)});
}

// Each call makes a new registry, so two detached instances with the same server name do not add
// to each other's figures. The instance holds the only lasting reference to that registry.
std::shared_ptr<ServerMetrics> ServerMetrics::detached(std::string server_name) {
  return std::make_shared<ServerMetrics>(std::make_shared<metrics::Registry>(),
                                         std::move(server_name));
}

void ServerMetrics::request_received() {
  received_.inc();
}

// Takes the code as a raw byte, so a value that is no answer, such as 1 for Access-Request, has to
// be expected and gives nothing.
std::optional<AnswerResult> answer_result(std::uint8_t code) {
  switch (code) {
    case platform::radius::ACCESS_ACCEPT:
      return AnswerResult::accept;
    case platform::radius::ACCESS_REJECT:
      return AnswerResult::reject;
    case platform::radius::ACCESS_CHALLENGE:
      return AnswerResult::challenge;
    default:
      return std::nullopt;
  }
}

// The reason is not checked against the kind. A pair that the constructor did not foresee is still
// counted, in a series that starts with that event.
void ServerMetrics::answered(std::uint8_t code, AnswerReason reason) {
  if (const auto kind = answer_result(code))
    answers_.with({server_, std::string(to_string(*kind)), std::string(to_string(reason))}).inc();
}

void ServerMetrics::dropped(DropReason reason) {
  dropped_.with({server_, label(reason)}).inc();
}

void ServerMetrics::duplicate_answered() {
  duplicates_.inc();
}

void ServerMetrics::primary_outcome(const std::string& source, PrimaryResult result) {
  primary_.with({server_, source, label(result)}).inc();
}

// Failures that is_connection_failure() does not recognise leave the figures untouched, so the
// results of a source can add up to fewer than its attempts.
void ServerMetrics::primary_failed(const std::string& source, const std::exception& error) {
  if (is_connection_failure(error))
    primary_outcome(source, PrimaryResult::connection_failure);
}

// Both figures are updated together, so the histogram's count matches the sum of the results
// counted for this server. The duration is passed on without conversion: its count() must be in
// seconds, as the bucket bounds are.
void ServerMetrics::second_factor_ended(SecondFactorResult result, platform::Duration took) {
  second_factor_.with({server_, label(result)}).inc();
  second_factor_seconds_.observe(took.count());
}

// The call name becomes a label value, and each distinct text makes a series of its own. Pass a
// fixed endpoint name, not a text that varies with the request.
void ServerMetrics::service_call(std::string_view call, platform::Duration took) {
  service_call_seconds_.with({server_, std::string(call)}).observe(took.count());
}

// The reader is run after this call has returned, so whatever it refers to must stay alive until
// another reader takes its place.
void ServerMetrics::read_pending_authentications(std::function<double()> reader) {
  pending_.read_from(std::move(reader));
}

void ServerMetrics::read_challenge_states(std::function<double()> reader) {
  challenge_states_.read_from(std::move(reader));
}

// Unlike the two sizes above, this value is pushed: it stays at the last one set, so both the
// opening and the loss of the connection must be reported.
void ServerMetrics::events_connected(bool connected) {
  events_connected_.set(connected ? 1 : 0);
}

}  // namespace zolmar
