#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer_reason.hpp"
#include "common/answer_result.hpp"
#include "platform/duration.hpp"
#include "platform/metrics/registry.hpp"

namespace zolmar {

// Why a request got no answer.
enum class DropReason { invalid_packet, whitelist, duplicate_in_progress, cap_reached };

// How a primary source judged a password.
enum class PrimaryResult { accepted, rejected, connection_failure };

// How a second factor ended. `bypassed`: the service let the user in
// without one; `service_unreachable`: the fail mode decided (or the events
// connection went away under it); `limit_reached`: refused because every
// service call was taken.
enum class SecondFactorResult {
  confirmed,
  denied,
  timed_out,
  bypassed,
  service_unreachable,
  service_error,
  limit_reached,
};

// The kind of answer a reply of RADIUS `code` is; nothing for codes other
// than Access-Accept, Access-Reject and Access-Challenge.
std::optional<AnswerResult> answer_result(std::uint8_t code);

// The figures of one server, labelled with its name (label `server`). Every
// piece of a server that decides an outcome gets this object and counts the
// outcome where it decides it. With metrics off each server still has one,
// in a registry nobody scrapes, so no caller ever asks whether to count.
// Used on the loop thread only.
class ServerMetrics {
 public:
  ServerMetrics(std::shared_ptr<platform::metrics::Registry> registry, std::string server_name);

  // An instance of its own, scraped by nobody.
  static std::shared_ptr<ServerMetrics> detached(std::string server_name = {});

  void request_received();
  // An answer sent, by RADIUS code and the reason it was decided for; codes
  // other than Access-Accept, Access-Reject and Access-Challenge are not
  // counted.
  void answered(std::uint8_t code, AnswerReason reason);
  void dropped(DropReason reason);
  void duplicate_answered();

  void primary_outcome(const std::string& source, PrimaryResult result);
  // A source's failure: a connection failure counts; any other failure (one
  // of our own) is no judgement of the source's.
  void primary_failed(const std::string& source, const std::exception& error);

  void second_factor_ended(SecondFactorResult result, platform::Duration took);
  // One call to the service, by its endpoint name, however it ended.
  void service_call(std::string_view call, platform::Duration took);

  // The sizes read at each scrape; an empty reader reads 0 (call it before
  // the table goes away).
  void read_pending_authentications(std::function<double()> reader);
  void read_challenge_states(std::function<double()> reader);
  void events_connected(bool connected);

 private:
  std::shared_ptr<platform::metrics::Registry> registry_;
  const std::string server_;
  platform::metrics::Counter& received_;
  platform::metrics::Family<platform::metrics::Counter>& answers_;
  platform::metrics::Family<platform::metrics::Counter>& dropped_;
  platform::metrics::Counter& duplicates_;
  platform::metrics::Family<platform::metrics::Counter>& primary_;
  platform::metrics::Family<platform::metrics::Counter>& second_factor_;
  platform::metrics::Histogram& second_factor_seconds_;
  platform::metrics::Family<platform::metrics::Histogram>& service_call_seconds_;
  platform::metrics::Gauge& pending_;
  platform::metrics::Gauge& challenge_states_;
  platform::metrics::Gauge& events_connected_;
};

}  // namespace zolmar
