/*
 * Counts login records and the ones a destination lost, in two counter families that live in the
 * registry passed in.
 */
#include "metrics/auth_record_metrics.hpp"

#include <string>

namespace zolmar {

// registry_ is declared before the two references, so it is set first; they must be taken from it,
// as the parameter has been moved from by then.
AuthRecordMetrics::AuthRecordMetrics(std::shared_ptr<platform::metrics::Registry> registry)
    : registry_(std::move(registry)),
      records_(registry_->counter("zolmarauthproxy_auth_records_total",
                                  "Login records made, one per answered request, by result and "
                                  "reason.",
                                  {"result", "reason"})),
      dropped_(registry_->counter("zolmarauthproxy_auth_records_dropped_total",
                                  "Login records a destination could not take, by destination.",
                                  {"destination"})) {}

std::shared_ptr<AuthRecordMetrics> AuthRecordMetrics::detached() {
  return std::make_shared<AuthRecordMetrics>(std::make_shared<platform::metrics::Registry>());
}

void AuthRecordMetrics::recorded(AnswerResult result, AnswerReason reason) {
  // The label values follow the order of the names given in the constructor: result, then reason.
  records_.with({std::string(to_string(result)), std::string(to_string(reason))}).inc();
}

void AuthRecordMetrics::destination_added(std::string_view destination) {
  // Looking the series up without inc() is what makes it appear at 0.
  dropped_.with({std::string(destination)});
}

void AuthRecordMetrics::dropped(std::string_view destination) {
  dropped_.with({std::string(destination)}).inc();
}

}  // namespace zolmar
