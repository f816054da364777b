/*
 * Counts each record in the metrics, formats it once and passes the same line to the destinations
 * in the order they were added; a reopen request takes the same path.
 */
#include "audit/auth_records.hpp"

namespace zolmar {

AuthRecords::AuthRecords(std::shared_ptr<AuthRecordMetrics> metrics)
    : metrics_(std::move(metrics)) {}

void AuthRecords::add_destination(std::shared_ptr<AuthRecordDestination> destination) {
  destinations_.push_back(std::move(destination));
}

void AuthRecords::write(const AuthRecord& record) {
  metrics_->recorded(record.result, record.reason);
  const std::string line = to_json_line(record);
  for (const auto& destination : destinations_)
    destination->write(record.result, line);
}

void AuthRecords::reopen() {
  for (const auto& destination : destinations_)
    destination->reopen();
}

}  // namespace zolmar
